"""Made-up traces, iperf3 reports and result folders for ccexp's tests, in the formats that
ccserver -trace and iperf3 -J write."""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.abspath(os.path.join(HERE, "..", "..", "..", "tools"))
# ccexp's package, ccexpkit, sits in tools/.
sys.path.insert(0, TOOLS)
T0 = 1765934000.0


def pair_records(pair, algo, start, seconds, mbit, srtt_ms=40.0, min_rtt_ms=40.0,
                 interval=0.1, client_port=40000, listen_port=20001, retrans=0,
                 relay_queued=0, sndbuf_limited_us=0):
    """open, dest samples and close of one pair that delivers `mbit` (a number, or a function of
    the seconds since the first open) from `start` for `seconds`."""
    rate = mbit if callable(mbit) else (lambda t: mbit)
    recs = [{"event": "open", "pair": pair, "time": T0 + start, "algo": algo, "mode": "accept",
             "client": f"127.0.0.1:{client_port}", "dest": "10.77.0.2:5001",
             "listen_port": listen_port, "interval_ms": round(interval * 1000),
             "kernel_lacks": []}]
    acked = 0.0
    steps = round(seconds / interval)
    for k in range(1, steps + 1):
        t = k * interval
        acked += rate(start + t - interval / 2) * 1e6 / 8 * interval
        recs.append({"event": "sample", "pair": pair, "side": "dest", "time": T0 + start + t,
                     "t": t, "bytes_sent": int(acked), "bytes_acked": int(acked),
                     "bytes_received": 0, "cwnd": 40, "ssthresh": 2147483647, "mss": 1448,
                     "srtt_us": int(srtt_ms * 1000), "rttvar_us": 1000,
                     "min_rtt_us": int(min_rtt_ms * 1000), "pacing_rate_bps": 0,
                     "delivery_rate_bps": 0, "retrans": retrans, "lost": 0, "in_flight": 10,
                     "ca_state": 0, "busy_us": int(t * 1e6), "rwnd_limited_us": 0,
                     "sndbuf_limited_us": sndbuf_limited_us, "relay_queued": relay_queued})
    close = {"event": "close", "pair": pair, "time": T0 + start + seconds, "up": int(acked),
             "down": 0, "duration_s": seconds}
    close.update({k: v for k, v in recs[-1].items()
                  if k not in ("event", "pair", "side", "time", "t")})
    close.update({"reason": "client_closed", "dropped": 0})
    return recs + [close]


def write_trace(path, *pairs):
    """pairs: lists of records, interleaved by time as the server writes them."""
    recs = sorted((r for p in pairs for r in p), key=lambda r: (r["time"], r["event"] != "open"))
    with open(path, "w") as f:
        for r in recs:
            f.write(json.dumps(r) + "\n")


def iperf3_report(mbit, rtts_ms, retrans=0, interval=0.1):
    return {"start": {}, "intervals": [
        {"streams": [{"socket": 5, "rtt": int(r * 1000), "snd_cwnd": 50000,
                      "retransmits": 0}], "sum": {}} for r in rtts_ms],
        "end": {"sum_sent": {"bits_per_second": mbit * 1e6, "retransmits": retrans},
                "sum_received": {"bits_per_second": mbit * 1e6}}}


def result_folder(out, experiment_text, runs, env=None):
    """A result folder as ccexp run leaves it before its report: experiment.toml, runs.json and
    the raw files the runs name (written by the caller)."""
    os.makedirs(os.path.join(out, "traces"), exist_ok=True)
    os.makedirs(os.path.join(out, "iperf3"), exist_ok=True)
    with open(os.path.join(out, "experiment.toml"), "w") as f:
        f.write("# Run by ccexp (fixture)\n" + experiment_text)
    with open(os.path.join(out, "runs.json"), "w") as f:
        json.dump({"environment": env or {"kernel": "test", "algorithms_available": "reno cubic",
                                          "emulation": "cclink (fixture)",
                                          "emulation_name": "cclink", "date": "today"},
                   "runs": runs}, f)
