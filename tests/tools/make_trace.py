#!/usr/bin/python3
"""Writes a flow trace of made-up but plausible flows sharing one bottleneck, for the tests and
the example chart of the trace readers.

A fluid model in 1 ms steps: a link (20 Mbit/s unless told) with a drop-tail buffer (two
bandwidth-delay products of its 20 ms base round trip unless told); each pair's path adds 4 ms
to the round trip of the one before. Reno and CUBIC grow their windows (slow start, then a line or
CUBIC's curve) and cut them on loss; BBR paces at its gain cycle times its bandwidth estimate,
keeps two estimates' worth in flight and dips to four segments every 10 s to measure the round
trip again. The dest side of each pair carries the upload; the client side sends a short reply
at the start and at the end.

usage: make_trace.py OUT [--seconds S] [--interval-ms MS] [--algos reno,cubic,bbr]
                     [--stagger S] [--seed N]
"""
import argparse
import json
import math
import random

MSS = 1448
BASE_RTT_S = 0.020
# Each pair's path is this much longer than the one before, so that their round trips differ.
PATH_STEP_S = 0.004
STEP_S = 0.001
START_TIME = 1765934000.0
INITIAL_CWND = 10
SSTHRESH_UNSET = 2147483647
CUBIC_C = 0.4
CUBIC_BETA = 0.7
BBR_HIGH_GAIN = 2.885
BBR_CYCLE = [1.25, 0.75, 1, 1, 1, 1, 1, 1]
BBR_PROBE_RTT_EVERY_S = 10.0
BBR_PROBE_RTT_S = 0.2
BBR_BW_WINDOW_RTTS = 10
CA_OPEN, CA_RECOVERY = 0, 3
REPLY_BYTES = 120


class Flow:
    def __init__(self, pair, algo, start):
        self.pair, self.algo, self.start = pair, algo, start
        self.cwnd = float(INITIAL_CWND)
        self.ssthresh = SSTHRESH_UNSET
        self.delivered = 0.0  # segments
        self.retrans = 0
        self.recovery_until = -1.0
        self.ca_state = CA_OPEN
        self.path_rtt = BASE_RTT_S + PATH_STEP_S * (pair - 1)
        self.srtt = self.path_rtt
        self.rttvar = self.path_rtt / 2
        self.min_rtt = math.inf
        self.rtt = self.path_rtt  # now, with the queue
        self.rate = 0.0  # segments per second sent
        self.cwnd_in_flight = 0.0
        self.delivery = 0.0  # segments per second delivered
        # cubic
        self.w_max = 0.0
        self.epoch = None
        # bbr
        self.bw = INITIAL_CWND / BASE_RTT_S
        self.bw_samples = []  # (time, delivery rate)
        self.mode = "startup"
        self.full_bw, self.full_bw_count, self.round_end = 0.0, 0, 0.0
        self.cycle, self.cycle_start = 0, 0.0
        self.probe_rtt_due = start + BBR_PROBE_RTT_EVERY_S
        self.probe_rtt_end = 0.0

    def pacing_gain(self):
        return {"startup": BBR_HIGH_GAIN, "drain": 1 / BBR_HIGH_GAIN,
                "probe_rtt": 1.0}.get(self.mode, BBR_CYCLE[self.cycle])

    def cwnd_gain(self):
        return BBR_HIGH_GAIN if self.mode == "startup" else 2.0

    def send_rate(self, rtt):
        if self.algo == "bbr":
            return min(self.pacing_gain() * self.bw, self.cwnd / rtt)
        return self.cwnd / rtt

    def pacing_bps(self):
        if self.algo == "bbr":
            return self.pacing_gain() * self.bw * MSS * 8
        # The kernel paces window-based flows at twice (slow start) or 1.2 times cwnd/srtt.
        factor = 2.0 if self.cwnd < self.ssthresh else 1.2
        return factor * self.cwnd / self.srtt * MSS * 8

    def grow(self, now, rtt, acked):
        if self.algo == "bbr":
            self.bbr_update(now, rtt)
            return
        if now < self.recovery_until:
            return
        self.ca_state = CA_OPEN
        if self.cwnd < self.ssthresh:
            self.cwnd += acked
        elif self.algo == "cubic":
            if self.epoch is None:
                self.epoch, self.w_max = now, max(self.w_max, self.cwnd)
            k = ((self.w_max * (1 - CUBIC_BETA)) / CUBIC_C) ** (1 / 3)
            target = CUBIC_C * (now - self.epoch - k) ** 3 + self.w_max
            if target > self.cwnd:
                self.cwnd += min(target - self.cwnd, self.cwnd) * acked / self.cwnd
            else:
                self.cwnd += 0.01 * acked / self.cwnd
        else:
            self.cwnd += acked / self.cwnd

    def on_loss(self, now, rtt, lost):
        self.retrans += lost
        if self.algo == "bbr" or now < self.recovery_until:
            return
        self.ca_state = CA_RECOVERY
        self.recovery_until = now + rtt
        beta = CUBIC_BETA if self.algo == "cubic" else 0.5
        self.w_max = self.cwnd
        self.epoch = None
        self.cwnd = max(2.0, self.cwnd * beta)
        self.ssthresh = int(self.cwnd)

    def bbr_update(self, now, rtt):
        self.bw_samples.append((now, self.delivery))
        horizon = now - BBR_BW_WINDOW_RTTS * self.min_rtt
        while self.bw_samples and self.bw_samples[0][0] < horizon:
            self.bw_samples.pop(0)
        self.bw = max(max(r for _, r in self.bw_samples), INITIAL_CWND / BASE_RTT_S)
        if now >= self.round_end:
            self.round_end = now + rtt
            if self.mode == "startup":
                if self.bw > self.full_bw * 1.25:
                    self.full_bw, self.full_bw_count = self.bw, 0
                else:
                    self.full_bw_count += 1
                    if self.full_bw_count >= 3:
                        self.mode = "drain"
        if self.mode == "drain" and self.cwnd_in_flight <= self.bw * self.min_rtt:
            self.mode, self.cycle, self.cycle_start = "probe_bw", 2, now
        if self.mode == "probe_bw" and now - self.cycle_start >= self.min_rtt:
            self.cycle, self.cycle_start = (self.cycle + 1) % len(BBR_CYCLE), now
        if self.mode != "probe_rtt" and now >= self.probe_rtt_due:
            self.mode, self.probe_rtt_end = "probe_rtt", now + BBR_PROBE_RTT_S
        if self.mode == "probe_rtt" and now >= self.probe_rtt_end:
            self.mode, self.cycle, self.cycle_start = "probe_bw", 2, now
            self.probe_rtt_due = now + BBR_PROBE_RTT_EVERY_S
        bdp = self.bw * self.min_rtt
        self.cwnd = 4.0 if self.mode == "probe_rtt" else max(4.0, self.cwnd_gain() * bdp)


def simulate(algos, seconds, interval_s, stagger, seed, buffer_bdps, link_mbps):
    rng = random.Random(seed)
    link = link_mbps * 1e6 / 8 / MSS  # segments per second
    flows = [Flow(i + 1, a, i * stagger) for i, a in enumerate(algos)]
    records = []
    queue = 0.0
    dropped = 0.0  # segments over the buffer not yet charged to a flow
    next_sample = {f.pair: f.start + interval_s for f in flows}
    for f in flows:
        records.append((f.start, {
            "event": "open", "pair": f.pair, "time": START_TIME + f.start, "algo": f.algo,
            "mode": "accept", "client": f"10.0.1.1:{51230 + f.pair}", "dest": "10.0.2.1:5001",
            "listen_port": 20000 + 2 * f.pair - 1, "interval_ms": round(interval_s * 1000),
            "kernel_lacks": []}))
    now = 0.0
    while now < seconds:
        live = [f for f in flows if f.start <= now]
        for f in live:
            f.rtt = f.path_rtt + queue / link
            f.rate = f.send_rate(f.rtt) * rng.uniform(0.97, 1.03)
            f.cwnd_in_flight = f.rate * f.rtt
        total = sum(f.rate for f in live)
        # The link sends at its rate while anything is queued or arriving.
        served = min(link, total + queue / STEP_S)
        queue = max(0.0, queue + (total - served) * STEP_S)
        overflow = max(0.0, queue - buffer_bdps * link * BASE_RTT_S)
        queue -= overflow
        dropped += overflow
        # A full drop-tail queue drops whichever segment arrives: a flow's chance of a loss is
        # its share of the arrivals.
        losses = {}
        while dropped >= 1 and total > 0:
            dropped -= 1
            victim = rng.choices(live, weights=[f.rate for f in live])[0]
            losses[victim.pair] = losses.get(victim.pair, 0) + 1
        for f in live:
            share = f.rate / total if total else 0
            f.delivery = served * share
            acked = f.delivery * STEP_S
            f.delivered += acked
            f.min_rtt = min(f.min_rtt, f.rtt)
            f.rttvar = 0.75 * f.rttvar + 0.25 * abs(f.srtt - f.rtt)
            f.srtt = 0.875 * f.srtt + 0.125 * f.rtt
            if f.pair in losses:
                f.on_loss(now, f.rtt, losses[f.pair])
            f.grow(now, f.rtt, acked)
        now += STEP_S
        for f in live:
            if now >= next_sample[f.pair]:
                next_sample[f.pair] += interval_s
                records.append((now, sample(f, now, "dest", queue)))
                if now - f.start < interval_s * 1.5:
                    records.append((now, reply_sample(f, now, 1)))
    for f in flows:
        end = seconds
        records.append((end, sample(f, end, "dest", queue)))
        records.append((end, reply_sample(f, end, 2)))
        last = sample(f, end, "dest", queue)
        for key in ("event", "pair", "side", "time", "t"):
            del last[key]
        records.append((end, {
            "event": "close", "pair": f.pair, "time": START_TIME + end,
            "up": round(f.delivered * MSS), "down": 2 * REPLY_BYTES,
            "duration_s": round(end - f.start, 6), **last, "reason": "client_closed",
            "dropped": 0}))
    records.sort(key=lambda r: r[0])
    return [r for _, r in records]


def sample(f, now, side, queue):
    t = now - f.start
    rec = {
        "event": "sample", "pair": f.pair, "side": side, "time": round(START_TIME + now, 6),
        "t": round(t, 6), "bytes_sent": round((f.delivered + f.retrans) * MSS),
        "bytes_acked": round(f.delivered * MSS), "bytes_received": 0, "cwnd": round(f.cwnd),
        "ssthresh": f.ssthresh, "mss": MSS, "srtt_us": round(f.srtt * 1e6),
        "rttvar_us": round(f.rttvar * 1e6), "min_rtt_us": round(f.min_rtt * 1e6),
        "pacing_rate_bps": round(f.pacing_bps()),
        "delivery_rate_bps": round(f.delivery * MSS * 8), "retrans": f.retrans, "lost": 0,
        "in_flight": round(f.cwnd_in_flight), "ca_state": f.ca_state,
        "busy_us": round(t * 1e6), "rwnd_limited_us": 0, "sndbuf_limited_us": round(t * 2e3),
        "relay_queued": round(min(queue, 40) * MSS)}
    if f.algo == "bbr":
        rec.update({"bbr_bw_bps": round(f.bw * MSS * 8), "bbr_min_rtt_us": round(f.min_rtt * 1e6),
                    "bbr_pacing_gain": round(f.pacing_gain(), 3),
                    "bbr_cwnd_gain": round(f.cwnd_gain(), 3)})
    return rec


def reply_sample(f, now, replies):
    t = now - f.start
    return {
        "event": "sample", "pair": f.pair, "side": "client", "time": round(START_TIME + now, 6),
        "t": round(t, 6), "bytes_sent": replies * REPLY_BYTES,
        "bytes_acked": replies * REPLY_BYTES, "bytes_received": round(f.delivered * MSS),
        "cwnd": INITIAL_CWND, "ssthresh": SSTHRESH_UNSET, "mss": MSS,
        "srtt_us": round(BASE_RTT_S * 1e6), "rttvar_us": round(BASE_RTT_S * 5e5),
        "min_rtt_us": round(BASE_RTT_S * 1e6), "pacing_rate_bps": 0, "delivery_rate_bps": 0,
        "retrans": 0, "lost": 0, "in_flight": 0, "ca_state": CA_OPEN, "busy_us": 200,
        "rwnd_limited_us": 0, "sndbuf_limited_us": 0, "relay_queued": 0}


def write(path, records):
    with open(path, "w") as out:
        for r in records:
            out.write(json.dumps(r, separators=(",", ":")) + "\n")


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("out")
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--interval-ms", type=float, default=100)
    p.add_argument("--algos", default="reno,cubic,bbr")
    p.add_argument("--stagger", type=float, default=2, help="seconds between the pairs' starts")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--link-mbps", type=float, default=20)
    p.add_argument("--buffer-bdp", type=float, default=2,
                   help="the bottleneck's buffer in bandwidth-delay products")
    a = p.parse_args()
    write(a.out, simulate(a.algos.split(","), a.seconds, a.interval_ms / 1000, a.stagger, a.seed,
                              a.buffer_bdp, a.link_mbps))


if __name__ == "__main__":
    main()
