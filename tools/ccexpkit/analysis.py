"""The figures of a result folder: a solo arm's (iperf3's report and the trace), a compete
run's timeline (throughput, shares, queueing delay, the steady state and Jain's index), the
checks of every run, and their means with confidence intervals."""
import json
import math
import os
import statistics

from . import flowtrace, sweep
from .checks import (Check, base_rtt_check, coverage_check, cpu_checks, failed, link_checks,
                     rwnd_check, tcp_memory_check, throughput_check, tun_checks)
from .errors import RunFailed
from .experiment import ARMS, SWEEP_FIELDS, load_experiment
from .flowtrace import cumulative, read_trace
from .stats import jain, mean_ci, spread
from .units import format_time


def data_pair(trace):
    """The pair that carried the bulk (an iperf3 test also relays its control connection)."""
    return max(trace.pairs, key=lambda p: p.acked(), default=None)


def iperf3_figures(doc):
    """A native arm from iperf3's JSON: throughput at the receiver, the sender socket's srtt at
    each interval (tcpi_rtt) and its retransmissions."""
    if doc.get("error"):
        raise ValueError(f"iperf3: {doc['error']}")
    end = doc["end"]
    rtts = [s["rtt"] / 1e3 for iv in doc.get("intervals", []) for s in iv.get("streams", [])
            if s.get("rtt")]
    mean, median, p95 = spread(rtts)
    return {"throughput_mbit": end["sum_received"]["bits_per_second"] / 1e6,
            "srtt_mean_ms": mean, "srtt_median_ms": median, "srtt_p95_ms": p95,
            "retrans": end.get("sum_sent", {}).get("retransmits")}


def relayed_figures(doc, trace):
    """A relayed arm: throughput at the receiver from iperf3 (the same measure as natively);
    srtt, retransmissions and the relay's own queueing from the trace's data pair."""
    out = {"throughput_mbit": iperf3_figures(doc)["throughput_mbit"]}
    pair = data_pair(trace)
    if pair is None or not pair.samples["dest"]:
        raise ValueError("the trace has no samples of the relayed connection")
    dest = pair.samples["dest"]
    rtts = [s["srtt_us"] / 1e3 for s in dest if s.get("srtt_us")]
    out["srtt_mean_ms"], out["srtt_median_ms"], out["srtt_p95_ms"] = spread(rtts)
    out["retrans"] = pair.last("retrans")
    queued = [s.get("relay_queued", 0) for s in dest]
    out["relay_queued_mean_kib"] = statistics.fmean(queued) / 1024
    out["relay_queued_max_kib"] = max(queued) / 1024
    busy = pair.last("busy_us")
    out["sndbuf_limited_pct"] = 100 * pair.last("sndbuf_limited_us") / busy if busy else 0.0
    out["pair"] = pair.key
    out["trace_throughput_mbit"] = trace_throughput(pair)
    mss = [s["mss"] for s in dest if isinstance(s.get("mss"), int) and s["mss"] > 0]
    out["mss"] = max(set(mss), key=mss.count) if mss else None  # the usual one
    return out


MATHIS_C = 1.22  # sqrt(3/2): periodic loss, one loss per window, delayed ACKs off


def mathis_mbit(mss, rtt_ms, loss_pct):
    """Reno's throughput in the Mathis model, MSS/RTT × 1.22/√p, Mbit/s."""
    return mss * 8 / (rtt_ms / 1e3) * MATHIS_C / math.sqrt(loss_pct / 100) / 1e6


def mathis_rows(exp, runs, per_run):
    """For reno on a path with loss, per arm: the model over the base RTT and over the arm's
    mean srtt, the measured throughput and their ratios, each per run and then their mean.
    The MSS is the trace's (the relayed arm's data pair; the native arm has no trace and
    takes the relayed arm's of the same run: one path, one MTU)."""
    if exp.path.loss_pct <= 0:
        return []
    rows = []
    reno = {e["label"] for e in runs if e.get("algorithm") == "reno"}
    for label in [lb for lb in exp.solo_labels() if lb in reno]:
        relayed = per_run.get((label, "relayed"), {})
        for arm in ARMS:
            figs = per_run.get((label, arm), {})
            per = []
            for run, fig in sorted(figs.items()):
                mss = (relayed.get(run) or {}).get("mss")
                entry = next(e for e in runs if e["run"] == run and e.get("label") == label
                             and e["arm"] == arm)
                base_ms, how = base_rtt(exp, entry)
                if not mss or not fig.get("throughput_mbit"):
                    continue
                model = mathis_mbit(mss, base_ms, exp.path.loss_pct)
                srtt = fig.get("srtt_mean_ms")
                model_srtt = mathis_mbit(mss, srtt, exp.path.loss_pct) if srtt else None
                per.append({"run": run, "mss": mss, "base_rtt_ms": base_ms, "base_rtt_how": how,
                            "srtt_mean_ms": srtt, "model_mbit": model,
                            "model_srtt_mbit": model_srtt,
                            "measured_mbit": fig["throughput_mbit"],
                            "ratio": fig["throughput_mbit"] / model,
                            "ratio_srtt": fig["throughput_mbit"] / model_srtt
                            if model_srtt else None})
            if not per:
                continue
            row = {"label": label, "arm": arm, "loss_pct": exp.path.loss_pct,
                   "mss": sorted({r["mss"] for r in per}), "base_rtt_how": per[0]["base_rtt_how"],
                   "runs": per}
            for key in ("base_rtt_ms", "srtt_mean_ms", "model_mbit", "model_srtt_mbit",
                        "measured_mbit", "ratio", "ratio_srtt"):
                row[key] = mean_ci([r[key] for r in per])
            rows.append(row)
    return rows


def trace_throughput(pair):
    dest = pair.samples["dest"]
    span = (dest[-1]["time"] - pair.t_open) if dest else 0
    return pair.acked() * 8 / span / 1e6 if span > 0 else None


SOLO_FIGURES = ("throughput_mbit", "srtt_median_ms", "srtt_mean_ms", "srtt_p95_ms", "retrans")
RATIO_FIGURES = ("throughput_mbit", "srtt_median_ms", "srtt_mean_ms", "srtt_p95_ms")
RELAY_FIGURES = ("relay_queued_mean_kib", "relay_queued_max_kib", "sndbuf_limited_pct")
GOAL_THROUGHPUT = 0.05  # relayed within 5 % of native throughput
GOAL_SRTT = 0.10  # and within 10 % of native median srtt


class Timeline:
    """Flows of one compete run on a common clock (seconds since the first open), in bins of the
    trace interval: throughput, share and queueing delay per flow, the steady state and Jain."""

    def __init__(self, flows, pairs, interval_s, settle_s, base_rtt_ms=None):
        # flows: (number, label) in flow order; pairs: the Pair of each flow or None.
        self.flows = [(n, label, p) for (n, label), p in zip(flows, pairs) if p is not None]
        self.missing = [label for (n, label), p in zip(flows, pairs) if p is None]
        self.interval = interval_s
        live = [p for _, _, p in self.flows]
        self.t0 = min(p.t_open for p in live)
        self.starts = [p.t_open - self.t0 for p in live]
        self.ends = [p.t_end - self.t0 for p in live]
        span = max(self.ends)
        nbins = max(1, math.ceil(span / interval_s))
        self.times = [(k + 1) * interval_s for k in range(nbins)]  # each bin's end
        # Bytes acknowledged against time, from 0 at the open.
        self.acked = [[(start, 0.0)] + [(s["time"] - self.t0, s.get("bytes_acked", 0))
                                        for s in p.samples["dest"]]
                      for p, start in zip(live, self.starts)]
        # Mbit/s per flow per bin, over at least one srtt; None where the flow did not run or
        # its samples have a hole.
        ends = [self.t0 + (k + 1) * interval_s for k in range(nbins)]
        self.rates = [flowtrace.rates(p, ends, interval_s) for p in live]
        # The sum and the shares: every flow over one window common to all (common_rates);
        # where a flow that lived has a hole, the bin's total and shares are unknown.
        common = flowtrace.common_rates(live, ends, interval_s)
        self.totals = flowtrace.total_rates(live, ends, interval_s, per_flow=common)
        self.unknown = [t is None and any(start < (k + 1) * interval_s and k * interval_s < end
                                          for start, end in zip(self.starts, self.ends))
                        for k, t in enumerate(self.totals)]
        self.shares = [[None if r is None or not tot else r / tot
                        for r, tot in zip(row, self.totals)] for row in common]
        mins = [s["min_rtt_us"] for p in live for s in p.samples["dest"] if s.get("min_rtt_us")]
        self.min_rtt_ms = min(mins) / 1e3 if mins else None
        self.base_rtt_ms = base_rtt_ms if base_rtt_ms is not None else self.min_rtt_ms
        self.steady = (max(self.starts) + settle_s, min(self.ends))
        self.steady_ok = self.steady[1] - self.steady[0] >= 2 * interval_s
        self.steady_mbit = [self.mbit(pts, *self.steady) if self.steady_ok else None
                            for pts in self.acked]
        self.jain = jain(self.steady_mbit) if self.steady_ok else None

    @staticmethod
    def mbit(points, a, b):
        return (cumulative(points, b) - cumulative(points, a)) * 8 / (b - a) / 1e6

    def queueing_ms(self, i):
        """(time, srtt - base RTT) of flow i, ms."""
        p = self.flows[i][2]
        if self.base_rtt_ms is None:
            return []
        return [(s["time"] - self.t0, s["srtt_us"] / 1e3 - self.base_rtt_ms)
                for s in p.samples["dest"] if s.get("srtt_us")]

    def flow_figures(self, i):
        n, label, p = self.flows[i]
        life = self.ends[i] - self.starts[i]
        q = self.queueing_ms(i)
        if self.steady_ok:
            a, b = self.steady
            q_steady = [d for t, d in q if a <= t <= b]
        else:
            q_steady = [d for _, d in q]
        tot = sum(x for x in self.steady_mbit if x is not None)
        qmean, _, qp95 = spread(q_steady)
        return {"throughput_steady_mbit": self.steady_mbit[i],
                "share_steady_pct": (100 * self.steady_mbit[i] / tot
                                     if self.steady_mbit[i] is not None and tot > 0 else None),
                "throughput_life_mbit": p.acked() * 8 / life / 1e6 if life > 0 else None,
                "retrans": p.last("retrans"),
                "queueing_mean_ms": qmean, "queueing_p95_ms": qp95,
                "duration_s": life, "bytes_acked": p.acked(), "pair": p.key}


COMPETE_FIGURES = ("throughput_steady_mbit", "share_steady_pct", "throughput_life_mbit",
                   "retrans", "queueing_mean_ms", "queueing_p95_ms", "duration_s")


def analyse(out, strict=False):
    """Figures of every run of a result folder, and their means with confidence intervals.
    Every run is checked (run_checks); with strict, the runs that fail a check are left out
    of the means."""
    if not os.path.exists(os.path.join(out, "runs.json")):
        raise RunFailed(f"{out} holds no runs.json: not a result folder, or ccexp stopped before "
                        "its first run")
    exp = load_experiment(os.path.join(out, "experiment.toml"))
    with open(os.path.join(out, "runs.json")) as f:
        manifest = json.load(f)
    if manifest.get("point"):
        exp = sweep.apply(exp, manifest["point"], SWEEP_FIELDS)
    exp.name = manifest.get("name", exp.name)
    result = {"experiment": exp, "environment": manifest.get("environment", {}),
              "runs": manifest["runs"], "notes": [], "strict": strict}
    result["notes"] += incomplete_notes(out, manifest["runs"])
    if exp.kind == "solo":
        per_run = {}  # (label, arm) -> [figures per run]
        for entry in manifest["runs"]:
            with open(os.path.join(out, entry["iperf3"])) as f:
                doc = json.load(f)
            try:
                if entry["arm"] == "native":
                    fig = iperf3_figures(doc)
                else:
                    fig = relayed_figures(doc, read_trace(os.path.join(out, entry["trace"])))
            except (ValueError, KeyError) as e:
                result["notes"].append(f"run {entry['run']} {entry['label']} {entry['arm']}: "
                                       f"no figures ({e})")
                continue
            entry["figures"] = fig
            set_checks(entry, solo_checks(exp, out, entry))
            if strict and entry["failed"]:
                continue
            per_run.setdefault((entry["label"], entry["arm"]), {})[entry["run"]] = fig
        result["solo"] = aggregate_solo(exp, per_run)
        result["mathis"] = mathis_rows(exp, manifest["runs"], per_run)
    else:
        for arm in ARMS:
            entries = [e for e in manifest["runs"] if e.get("arm", "relayed") == arm]
            if arm == "relayed":
                result.update(compete_figures(exp, out, entries, result["notes"], strict))
            elif entries:
                result["native"] = compete_figures(exp, out, entries, result["notes"], strict)
    note_failed_runs(result, strict)
    return result


def incomplete_notes(out, runs):
    """Runs that an interrupt or a kill cut short: those marked so, and traces of none."""
    notes = [f"run {e['run']} is incomplete (interrupted): its figures come from the "
             f"{trace_seconds(os.path.join(out, e['trace'])):.1f} s of trace that it left"
             for e in runs if e.get("complete") is False]
    named = {e.get("trace") for e in runs}
    traces = os.path.join(out, "traces")
    for name in sorted(os.listdir(traces)) if os.path.isdir(traces) else []:
        if os.path.join("traces", name) not in named:
            notes.append(f"traces/{name} is of a run that did not finish; not counted")
    return notes


def trace_seconds(path):
    pairs = read_trace(path).pairs if os.path.exists(path) else []
    return max((p.t_end for p in pairs), default=0) - min((p.t_open for p in pairs), default=0)


def compete_figures(exp, out, entries, notes, strict):
    """The timelines, Jain's index and each flow's figures of the compete runs of one arm, and
    per run the figures that the arms are compared by."""
    jains, per_flow, timelines, per_run = [], {}, {}, []
    for entry in entries:
        subject = run_subject(entry)
        tl = compete_timeline(exp, out, entry)
        if tl is None:
            notes.append(f"{subject}: no flow reached the trace")
            continue
        timelines[entry["run"]] = tl
        if tl.missing:
            notes.append(f"{subject}: no pair in the trace for {', '.join(tl.missing)}")
        if not tl.steady_ok:
            notes.append(
                f"{subject}: no steady state (all flows run together for less than "
                f"{format_time(2 * tl.interval)} after the settling time), so no Jain index")
        set_checks(entry, compete_checks(exp, entry, tl))
        unfinished = [f["label"] for f in entry["flows"] if f["finished"] is False]
        if unfinished:
            notes.append(f"{subject}: did not finish in time (stopped): {', '.join(unfinished)}")
        if strict and entry["failed"]:
            continue
        jains.append(tl.jain)
        figs = [tl.flow_figures(i) for i in range(len(tl.flows))]
        for (n, label, _), f in zip(tl.flows, figs):
            per_flow.setdefault((n, label), []).append(f)
        shares = {}
        for (_, _, pair), f in zip(tl.flows, figs):
            if f["share_steady_pct"] is not None:
                shares[pair.algorithm] = shares.get(pair.algorithm, 0) + f["share_steady_pct"]
        queueing = [f["queueing_mean_ms"] for f in figs if f["queueing_mean_ms"] is not None]
        per_run.append({"run": entry["run"], "jain": tl.jain, "shares": shares,
                        "queueing_mean_ms": statistics.fmean(queueing) if queueing else None})
    return {"timelines": timelines, "jain": mean_ci(jains), "per_run": per_run,
            "compete": {key: {fig: mean_ci([r[fig] for r in runs]) for fig in COMPETE_FIGURES}
                        for key, runs in sorted(per_flow.items())}}


def compete_timeline(exp, out, entry):
    trace = read_trace(os.path.join(out, entry["trace"]))
    by_client = {p.open.get("client"): p for p in trace.pairs}
    used, pairs = set(), []
    for f in entry["flows"]:
        p = by_client.get(f["client"])
        pairs.append(p)
        if p is not None:
            used.add(p.key)
    # Senders whose port was not learnt take the remaining pairs of their listener in order.
    for i, f in enumerate(entry["flows"]):
        if pairs[i] is None:
            for p in trace.pairs:
                if p.key not in used and p.open.get("listen_port") == f["listen_port"]:
                    pairs[i] = p
                    used.add(p.key)
                    break
    if not any(pairs):
        return None
    base_ms, base_how = base_rtt(exp, entry)
    tl = Timeline([(f["flow"], f["label"]) for f in entry["flows"]], pairs,
                  exp.interval_ms / 1e3, exp.settle_s, base_ms)
    tl.base_how = base_how
    return tl


PING_BYTES = 84  # an ICMP echo of ping's default 56 bytes, with its IP and ICMP headers


def base_rtt(exp, entry):
    """The RTT of an empty path for a full-sized packet, ms, and how it was found: the RTT
    asked, plus one packet's transmission at the path rate, plus what a ping across the path
    before the run measured beyond the RTT asked (the emulator's and the stacks' own time)."""
    p = exp.path
    tx_ms = p.mtu * 8 / p.rate_bps * 1e3
    base = p.rtt_s * 1e3 + tx_ms
    how = (f"{p.rtt_s * 1e3:g} ms asked + {tx_ms:.2f} ms to send one {p.mtu}-byte packet at "
           f"{p.rate_bps / 1e6:g} Mbit/s")
    ping = entry.get("ping_ms")
    if isinstance(ping, (int, float)):
        extra = max(0.0, ping - p.rtt_s * 1e3 - 2 * PING_BYTES * 8 / p.rate_bps * 1e3)
        base += extra
        how += f" + {extra:.2f} ms that ping measured beyond the RTT asked (ping {ping:.2f} ms)"
    else:
        how += " (no ping measurement in this run)"
    return base, how


def set_checks(entry, checks):
    checks = [c for c in checks if c is not None]
    entry["checks"] = [c.as_dict() for c in checks]
    entry["failed"] = bool(failed(checks))


def run_subject(entry):
    if entry.get("label"):
        return f"run {entry['run']} {entry['label']} {entry['arm']}"
    return f"run {entry['run']}" + (" native" if entry.get("arm") == "native" else "")


def solo_checks(exp, out, entry):
    subject = run_subject(entry)
    checks = []
    if entry.get("trace"):
        pair = data_pair(read_trace(os.path.join(out, entry["trace"])))
        if pair is not None:
            interval = exp.interval_ms / 1e3
            bins = [pair.t_open + (k + 1) * interval
                    for k in range(math.ceil((pair.t_end - pair.t_open) / interval))]
            mins = [s["min_rtt_us"] / 1e3 for s in pair.samples["dest"] if s.get("min_rtt_us")]
            checks += [coverage_check(subject, pair, interval),
                       rwnd_check(subject, pair),
                       throughput_check(subject, flowtrace.rates(pair, bins, interval),
                                        exp.path.rate_bps),
                       base_rtt_check(subject, min(mins) if mins else None, exp.path.rtt_s)]
    else:
        checks.append(base_rtt_check(subject, iperf3_min_rtt_ms(out, entry), exp.path.rtt_s))
    return checks + common_checks(exp, entry, subject)


def iperf3_min_rtt_ms(out, entry):
    try:
        with open(os.path.join(out, entry["iperf3"])) as f:
            streams = json.load(f)["end"]["streams"]
        mins = [s["sender"]["min_rtt"] / 1e3 for s in streams if s["sender"].get("min_rtt")]
    except (OSError, ValueError, KeyError, TypeError):
        return None
    return min(mins) if mins else None


def compete_checks(exp, entry, tl):
    subject = run_subject(entry)
    checks = []
    for i, (n, label, pair) in enumerate(tl.flows):
        who = f"{subject} flow {label}"
        checks += [coverage_check(who, pair, tl.interval),
                   rwnd_check(who, pair),
                   throughput_check(who, tl.rates[i], exp.path.rate_bps)]
    checks.append(throughput_check(f"{subject} all flows", tl.totals, exp.path.rate_bps))
    checks.append(base_rtt_check(subject, tl.min_rtt_ms, exp.path.rtt_s))
    return checks + common_checks(exp, entry, subject)


def common_checks(exp, entry, subject):
    link = entry.get("link") or {}
    return (link_checks(subject, link.get("stats"), exp.path) +
            tun_checks(subject, link.get("tun_qdisc")) +
            cpu_checks(subject, entry.get("cpu")) +
            [tcp_memory_check(subject, entry.get("tcp_memory"))])


def failed_checks(result):
    return [Check(**c) for e in result["runs"] for c in e.get("checks", [])
            if not c["ok"]]


def note_failed_runs(result, strict):
    bad = [run_subject(e) for e in result["runs"] if e.get("failed")]
    if not bad:
        return
    how = ("left out of the means (--strict)" if strict else
           "kept in the means (give --strict to leave them out)")
    result["notes"].append(f"{len(bad)} of {len(result['runs'])} runs failed a check and are "
                           f"{how}: {', '.join(bad)}")


def aggregate_solo(exp, per_run):
    rows = []
    for label in exp.solo_labels():
        relayed, native = per_run.get((label, "relayed"), {}), per_run.get((label, "native"), {})
        row = {"label": label}
        for fig in SOLO_FIGURES:
            row[f"relayed_{fig}"] = mean_ci([r.get(fig) for r in relayed.values()])
            row[f"native_{fig}"] = mean_ci([r.get(fig) for r in native.values()])
        for fig in RATIO_FIGURES:
            # The ratio of each run (relayed and native ran back to back), then its mean.
            ratios = [relayed[k][fig] / native[k][fig] for k in relayed
                      if k in native and relayed[k].get(fig) and native[k].get(fig)]
            row[f"ratio_{fig}"] = mean_ci(ratios)
        for fig in RELAY_FIGURES:
            row[fig] = mean_ci([r.get(fig) for r in relayed.values()])
        t, s = row["ratio_throughput_mbit"][0], row["ratio_srtt_median_ms"][0]
        row["goals_met"] = (None if t is None or s is None else
                            abs(t - 1) <= GOAL_THROUGHPUT and abs(s - 1) <= GOAL_SRTT)
        rows.append(row)
    return rows
