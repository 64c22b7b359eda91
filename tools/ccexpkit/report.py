"""The report of a result folder: summary.md (its tables, the checks, the notes and how the
figures are made), figures.json, and the charts it draws and asks ccplot for."""
import json
import os
import re
import subprocess

from . import prereqs
from .charts import chart_fairness, chart_fidelity, chart_over_runs, pyplot
from .analysis import GOAL_SRTT, GOAL_THROUGHPUT, MATHIS_C, analyse, run_subject
from .checks import RECEIVER_LIMITED
from .experiment import path_brief, path_text
from .links import queue_interval_s, read_queue_log
from .stats import mean_ci
from .units import format_time


GOAL_SHARE_PP = 5.0  # relayed shares within 5 percentage points of native
GOAL_JAIN = 0.05  # and Jain's index within 0.05


def arms_section(result, exp):
    """Relayed against native: each algorithm's share, Jain's index and the queueing delay,
    each arm's mean with its interval and the difference of the arms within a run (they run
    back to back) with its interval."""
    if "native" not in result:
        return []
    relayed = {r["run"]: r for r in result["per_run"]}
    native = {r["run"]: r for r in result["native"]["per_run"]}
    runs = sorted(set(relayed) & set(native))
    algorithms = list(dict.fromkeys(f.algorithm for _, _, f in exp.instances()))
    rows = [(f"share of {a} (%)", lambda r, a=a: r["shares"].get(a), GOAL_SHARE_PP, 1)
            for a in algorithms]
    rows += [("Jain's index", lambda r: r["jain"], GOAL_JAIN, 3),
             ("queueing delay mean (ms)", lambda r: r["queueing_mean_ms"], None, 1)]
    bad = failed_runs_of(result, lambda e: True, with_arm=True)
    out = ["## Relayed against native", "",
           "The same flows with each sender's own socket running its algorithm and no relay "
           "(native), against relayed through ccserver; the two arms of a run ran back to back. "
           f"Goal: shares within {GOAL_SHARE_PP:g} percentage points, Jain's index within "
           f"{GOAL_JAIN:g}. {len(runs)} runs with both arms.", "",
           "| figure | relayed | native | relayed − native | within goal |",
           "|---|---:|---:|---:|---|"]
    for name, get, goal, digits in rows:
        name = mark(name, bad)
        diff = mean_ci([get(relayed[k]) - get(native[k]) for k in runs
                        if get(relayed[k]) is not None and get(native[k]) is not None])
        verdict = "-" if goal is None or diff[0] is None else \
            ("yes" if abs(diff[0]) <= goal else "no")
        out.append(f"| {name} | {fmt(mean_ci([get(r) for r in relayed.values()]), digits)} | "
                   f"{fmt(mean_ci([get(r) for r in native.values()]), digits)} | "
                   f"{fmt(diff, digits)} | {verdict} |")
    return out + means_note(result, bad)


def failed_runs_of(result, match, with_arm=False):
    """Run numbers (with the arm for solo, or with_arm) that failed a check, among the entries
    match accepts: the mark of a table's row."""
    return [str(e["run"]) + (f" {e['arm']}" if e.get("arm") and (e.get("label") or with_arm)
                             else "")
            for e in result["runs"] if e.get("failed") and match(e)]


def means_note(result, marked):
    """The line under a table with marked rows: whether the marked runs are in its means."""
    if not marked:
        return [""]
    if result.get("strict"):
        return ["", "⚠ marks runs that failed a check (Checks): they are left out of these "
                    "means (--strict).", ""]
    return ["", "⚠ marks runs that failed a check (Checks): they are kept in these means "
                "(give --strict to leave them out).", ""]


MARK_RUNS_NAMED = 3  # a row marks at most this many failed runs by name, more by their count


def mark(cell, runs):
    if len(runs) > MARK_RUNS_NAMED:
        return f"{cell} ⚠ failed checks: {len(runs)} runs (Checks)"
    return f"{cell} ⚠ failed checks: run {', '.join(runs)}" if runs else cell


def checks_section(result):
    runs = [e for e in result["runs"] if "checks" in e]
    if not runs:
        return []
    out = ["## Checks", "",
           "Whether each run can be trusted; a run that fails one is marked ⚠ in every table.",
           "", "| run | check | figure | threshold | result |", "|---|---|---|---|---|"]
    for e in runs:
        for c in e["checks"]:
            verdict = "ok" if c["ok"] else f"**FAILED**: {c['note']}"
            out.append(f"| {c['subject']} | {c['name']} | {c['figure']} | {c['threshold']} | "
                       f"{verdict} |")
    return out + [""]


def fmt(pair, digits=2, pct=False):
    m, ci = pair
    if m is None:
        return "-"
    scale = 100 if pct else 1
    text = f"{m * scale:.{digits}f}"
    if ci is not None:
        text += f" ± {ci * scale:.{digits}f}"
    return text


def write_report(out, ccplot=None, log=print, strict=False):
    result = analyse(out, strict)
    exp = result["experiment"]
    env = result["environment"]
    charts = os.path.join(out, "charts")
    os.makedirs(charts, exist_ok=True)
    lines = [f"# {exp.name}: {exp.kind}", ""]
    what = {"solo": "each algorithm alone on the path, once relayed through ccserver and once "
                    "natively (the sender's own socket runs the algorithm), same iperf3 program",
            "compete": "flows share the bottleneck, each relayed through ccserver with its "
                       "algorithm"}[exp.kind]
    lines += [what + ".", "", "| | |", "|---|---|",
              f"| path | {path_text(exp, env)} |",
              f"| emulation | {env.get('emulation', '?')} |",
              f"| runs | {exp.repeat}" + (" (figures: mean ± half-width of the 95 % confidence "
                                          "interval, Student's t)" if exp.repeat > 1 else "") +
              " |",
              f"| trace | ccserver -trace every {exp.interval_ms} ms |",
              f"| kernel | {env.get('kernel', '?')} |",
              f"| algorithms available | {env.get('algorithms_available', '?')} |",
              f"| date | {env.get('date', '?')} |", ""]
    if env.get("emulation_name") == "none":
        lines += ["**No emulated path**: the figures are of a bare veth pair and do not stand for "
                  "any network.", ""]
    ccplot_notes = []
    plt = pyplot()
    if plt is None:
        result["notes"].append(prereqs.matplotlib_advice())
    result["main_chart"] = None
    if exp.kind == "solo":
        lines += solo_tables(result["solo"], result)
        if plt and any(e.get("figures") for e in result["runs"]) and \
                chart_fidelity(result["solo"], exp, env, os.path.join(charts, "fidelity"),
                               {e["label"] for e in result["runs"] if e.get("failed")},
                               strict):
            lines += ["![fidelity](charts/fidelity.png)", ""]
            result["main_chart"] = os.path.join(charts, "fidelity.png")
        for entry in result["runs"]:
            if entry.get("trace") and entry.get("figures"):
                prefix = os.path.join(charts, f"flows-r{entry['run']}-{entry['label']}")
                ccplot_notes.append((entry, prefix, [entry["figures"]["pair"]]))
    else:
        lines += compete_tables(result, exp)
        lines += arms_section(result, exp)
        drawn = []
        arms = [("relayed", result["timelines"], "")]
        if "native" in result:
            arms.append(("native", result["native"]["timelines"], "-native"))
        for arm, timelines, suffix in arms:
            for run, tl in timelines.items():
                name = f"fairness-r{run}{suffix}"
                failed = failed_runs_of(result, lambda e: e["run"] == run and
                                        e.get("arm", "relayed") == arm)
                entry = next((e for e in result["runs"] if e["run"] == run and
                              e.get("arm", "relayed") == arm), {})
                if plt and chart_fairness(tl, exp, env, f"{run}{suffix.replace('-', ' ')}",
                                          os.path.join(charts, name), failed=bool(failed),
                                          strict=strict, queue=queue_of(out, entry, env)):
                    drawn.append((f"run {run}{suffix.replace('-', ' ')}", name))
        if drawn:
            lines += [f"![fairness, {drawn[0][0]}](charts/{drawn[0][1]}.png)", ""]
            result["main_chart"] = os.path.join(charts, f"{drawn[0][1]}.png")
            if len(drawn) > 1:
                lines += ["Other runs: " + ", ".join(f"[{what}](charts/{name}.png)"
                                                     for what, name in drawn[1:]), ""]
        lines += flow_ends(result["runs"])
        for entry in result["runs"]:
            if entry.get("arm", "relayed") != "relayed":
                continue
            tl = result["timelines"].get(entry["run"])
            if tl:
                prefix = os.path.join(charts, f"flows-r{entry['run']}")
                ccplot_notes.append((entry, prefix, [p.key for _, _, p in tl.flows]))
    if plt and chart_over_runs(out, result, plt, os.path.join(charts, "cwnd-srtt")):
        lines += ["## cwnd and srtt across runs", "",
                  "![cwnd and srtt, median across runs](charts/cwnd-srtt.png)", ""]
    lines += per_flow_charts(out, ccplot, ccplot_notes, result["notes"],
                             f"{exp.name}: {path_brief(exp, env)}")
    lines += link_section(result["runs"])
    lines += checks_section(result)
    if result["notes"]:
        lines += ["## Notes", ""] + [f"- {n}" for n in result["notes"]] + [""]
    lines += definitions(exp)
    with open(os.path.join(out, "summary.md"), "w") as f:
        f.write("\n".join(lines))
    with open(os.path.join(out, "figures.json"), "w") as f:
        json.dump(figures_json(result), f, indent=1)
    if not os.listdir(charts):  # nothing drawn (no matplotlib): no empty folder
        os.rmdir(charts)
    return result


def queue_of(out, entry, env):
    """cclink's queue of the data direction in a run (links.read_queue_log's rows and the
    sampling interval), or why there is none."""
    link = entry.get("link") or {}
    if env.get("emulation_name") != "cclink":
        return (f"no link queue drawn: the link is {env.get('emulation_name', '?')}, whose "
                "queue is not logged (cclink only)")
    path = link.get("queue_log")
    if not path or not os.path.exists(os.path.join(out, path)):
        return "no cclink queue log in this run (a cclink without --queue-log?)"
    rows = read_queue_log(os.path.join(out, path))
    if not rows:
        return "cclink's queue log of this run holds no sample of a->b"
    return rows, queue_interval_s(link.get("stats"))


def solo_tables(rows, result):
    out = ["## Fidelity: relayed through ccserver against native", "",
           "| algorithm | throughput relayed (Mbit/s) | native | ratio | retransmissions relayed "
           "| native |", "|---|---:|---:|---:|---:|---:|"]
    def label(r):
        return mark(r["label"], failed_runs_of(result, lambda e: e.get("label") == r["label"]))

    marked = failed_runs_of(result, lambda e: e.get("label") in {r["label"] for r in rows})
    note = means_note(result, marked)

    for r in rows:
        out.append(f"| {label(r)} | {fmt(r['relayed_throughput_mbit'])} | "
                   f"{fmt(r['native_throughput_mbit'])} | {fmt(r['ratio_throughput_mbit'], 3)} | "
                   f"{fmt(r['relayed_retrans'], 0)} | {fmt(r['native_retrans'], 0)} |")
    out += note[:-1] + ["", "| algorithm | srtt median relayed (ms) | native | ratio | mean relayed | native "
                "| ratio | p95 relayed | native | ratio |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        cells = []
        for fig in ("srtt_median_ms", "srtt_mean_ms", "srtt_p95_ms"):
            cells += [fmt(r[f"relayed_{fig}"], 2), fmt(r[f"native_{fig}"], 2),
                      fmt(r[f"ratio_{fig}"], 3)]
        out.append(f"| {label(r)} | " + " | ".join(cells) + " |")
    out += note[:-1] + ["", "The relay's own queueing, from the trace of its outgoing socket:", "",
            "| algorithm | relay_queued mean (KiB) | max (KiB) | sndbuf-limited (% of busy time) "
            "| within goals |", "|---|---:|---:|---:|---|"]
    for r in rows:
        goals = {None: "-", True: "yes", False: "no"}[r["goals_met"]]
        out.append(f"| {label(r)} | {fmt(r['relay_queued_mean_kib'], 1)} | "
                   f"{fmt(r['relay_queued_max_kib'], 1)} | {fmt(r['sndbuf_limited_pct'], 2)} | "
                   f"{goals} |")
    out += note[:-1] + ["", f"Goals: relayed throughput within {GOAL_THROUGHPUT:.0%} of native and relayed "
                f"median srtt within {GOAL_SRTT:.0%} of native (mean ratios).", ""]
    return out + mathis_section(result, label)


def mathis_section(result, label):
    """Reno against the Mathis model on a path with loss, per arm (analysis.mathis_rows)."""
    rows = result.get("mathis") or []
    if not rows:
        return []
    first = rows[0]
    out = ["## Reno against the Mathis model", "",
           f"The model: MSS/RTT × {MATHIS_C}/√p, p the path's loss asked "
           f"({first['loss_pct']:g} % = {first['loss_pct'] / 100:g}), MSS the `mss` of the "
           "relayed arm's trace (the native arm, which has no trace, takes the relayed arm's of "
           "the same run). RTT: the base RTT, as the queueing delay of a compete run takes it "
           f"({first['base_rtt_how']}); and, beside it, the arm's mean srtt of the table above, "
           "the round trip the flow saw with its queue. Measured: iperf3's receiver, as above. "
           "Each ratio is measured over model per run, then the mean.", "",
           "| algorithm | arm | MSS (bytes) | base RTT (ms) | model (Mbit/s) | measured (Mbit/s) "
           "| measured / model | mean srtt (ms) | model over srtt (Mbit/s) | measured / model "
           "over srtt |", "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in rows:
        mss = ", ".join(str(m) for m in r["mss"])
        name = mark(r["label"], failed_runs_of(
            result, lambda e: e.get("label") == r["label"] and e.get("arm") == r["arm"]))
        out.append(f"| {name} | {r['arm']} | {mss} | "
                   f"{fmt(r['base_rtt_ms'])} | {fmt(r['model_mbit'])} | "
                   f"{fmt(r['measured_mbit'])} | {fmt(r['ratio'], 3)} | "
                   f"{fmt(r['srtt_mean_ms'])} | {fmt(r['model_srtt_mbit'])} | "
                   f"{fmt(r['ratio_srtt'], 3)} |")
    marked = failed_runs_of(result, lambda e: e.get("label") in {r["label"] for r in rows})
    return out + means_note(result, marked)


def compete_tables(result, exp):
    out = ["## Competing flows", ""]
    j = result["jain"]
    first = next(iter(result["timelines"].values()), None)
    if first is not None and first.steady_ok:
        a, b = first.steady
        window = (f"from {format_time(exp.settle_s)} after the last flow started until the first "
                  f"ended (run 1: {a:.1f} s to {b:.1f} s)")
    else:
        window = "none"
    every_run = failed_runs_of(result, lambda e: e.get("arm", "relayed") == "relayed")
    out += [mark(f"Jain's fairness index over the steady state: **{fmt(j, 3)}** "
                 f"(steady state: {window}).", every_run)] + means_note(result, every_run)
    if first is not None and first.base_rtt_ms is not None:
        smallest = (f"; the smallest min_rtt of any flow was {first.min_rtt_ms:.2f} ms"
                    if first.min_rtt_ms is not None else "")
        how = (first.base_how if result["environment"].get("emulation_name") != "none" else
               "no path emulated")
        out += [f"Base RTT of the queueing delay (run 1): {first.base_rtt_ms:.2f} ms = "
                f"{how}{smallest}.", ""]
    out += ["| run | Jain's index | base RTT (ms) | smallest min_rtt (ms) | checks |",
            "|---:|---:|---:|---:|---|"]
    for run, tl in result["timelines"].items():
        entry = next(e for e in result["runs"]
                     if e["run"] == run and e.get("arm", "relayed") == "relayed")
        bad = sum(1 for c in entry.get("checks", []) if not c["ok"])
        verdict = f"⚠ {bad} failed" if bad else "all passed"
        if bad and result.get("strict"):
            verdict += " (left out of the means)"
        out.append(f"| {run} | {fmt((tl.jain, None), 3)} | {fmt((tl.base_rtt_ms, None))} | "
                   f"{fmt((tl.min_rtt_ms, None))} | {verdict} |")
    out.append("")
    out += ["| flow | algorithm | start | amount | throughput steady (Mbit/s) | share steady (%) | "
            "throughput over its life (Mbit/s) | retransmissions | queueing delay mean (ms) | "
            "p95 (ms) | duration (s) |",
            "|---|---|---:|---|---:|---:|---:|---:|---:|---:|---:|"]
    instances = {n: f for n, _, f in exp.instances()}
    for (n, label), figs in result["compete"].items():
        f = instances[n]
        limited = receiver_limited_runs(result, label)
        flow = mark(str(n), every_run)
        if limited:
            flow += f" (run {', '.join(limited)}: {RECEIVER_LIMITED})"
        out.append(f"| {flow} | {f.algorithm} | {format_time(f.start_s)} | {f.amount()} | "
                   f"{fmt(figs['throughput_steady_mbit'])} | {fmt(figs['share_steady_pct'], 1)} | "
                   f"{fmt(figs['throughput_life_mbit'])} | {fmt(figs['retrans'], 0)} | "
                   f"{fmt(figs['queueing_mean_ms'], 1)} | {fmt(figs['queueing_p95_ms'], 1)} | "
                   f"{fmt(figs['duration_s'], 1)} |")
    return out + means_note(result, every_run)


def receiver_limited_runs(result, label):
    return [str(e["run"]) for e in result["runs"]
            if any(not c["ok"] and c["name"] == "receiver-limited" and
                   c["subject"] == f"{run_subject(e)} flow {label}"
                   for c in e.get("checks", []))]


def per_flow_charts(out, ccplot, jobs, notes, title):
    if not jobs:
        return []
    if not ccplot:
        notes.append("per-flow charts skipped: no ccplot (tools/ccplot) found")
        return []
    lines = ["## Per-flow charts (ccplot)", ""]
    for entry, prefix, pairs in jobs:
        what = f"run {entry['run']}" + (f" {entry['label']}" if entry.get("label") else "")
        warning = " (⚠ this run failed checks: summary.md, Checks)" if entry.get("failed") else ""
        r = subprocess.run([ccplot, os.path.join(out, entry["trace"]), "--out", prefix,
                            "--side", "dest", "--title", f"{title}; {what}{warning}",
                            "--pair"] + pairs, capture_output=True, text=True, timeout=300)
        name = os.path.relpath(prefix, out)
        if r.returncode == 0:
            lines.append(f"- {what}{' ⚠ failed checks' if warning else ''}: "
                         f"[{name}.png]({name}.png)")
        else:
            notes.append(f"ccplot failed for {what}: {r.stderr.strip()}")
    return lines + [""]


def flow_ends(runs):
    """How each run's flows ended: a duration flow's sender ends with a reset by design, which
    the trace records as client_error; only a flow stopped by ccexp did not end as planned."""
    out = []
    for e in runs:
        if e.get("kind") != "compete" or not e.get("complete", True):
            continue
        stopped = [f["label"] for f in e["flows"] if f["finished"] is False]
        out.append(f"- {run_subject(e)}: " + (f"stopped by ccexp (overran): {', '.join(stopped)}"
                                            if stopped else "every flow ended as planned"))
    if not out:
        return []
    return ["How the flows ended (a timed flow's sender ends with a reset, so its pair closes "
            "as `client_error` in the trace: that is its planned end, not a failure):", ""] + \
        out + [""]


def link_section(runs):
    rows = [(e, e.get("link") or {}) for e in runs]
    rows = [(e, link) for e, link in rows if link.get("summary") or link.get("qdisc")]
    if not rows:
        return []
    out = ["## Link", ""]
    for e, link in rows:
        name = f"run {e['run']}" + (f" {e['label']}" if e.get("label") else "") + \
            (f" {e['arm']}" if e.get("arm") else "")
        if link.get("summary"):
            out.append(f"- {name}: {link['summary']}{link_fidelity(link.get('stats'))}")
        else:
            drops = re.findall(r"dropped (\d+)", link["qdisc"])
            out.append(f"- {name}: qdisc drops {', '.join(drops) or '0'} (per qdisc, see link/)")
    return out + [""]


def link_fidelity(stats):
    """What cclink says of itself: the rate it achieved and how far each packet's one-way
    delay missed the one asked for (queueing excluded)."""
    parts = []
    for key, name in (("a_to_b", "a->b"), ("b_to_a", "b->a")):
        d = (stats or {}).get(key)
        if not isinstance(d, dict):
            continue
        err = d.get("delay_error_us") or {}
        text = f"{name} delay error p50 {err.get('p50', '?')} us, p99 {err.get('p99', '?')} us"
        if isinstance(err.get("max"), (int, float)):
            text += f", largest {err['max'] / 1e3:.2f} ms"
        if key == "a_to_b" and d.get("achieved_bps"):
            text += f", achieved {d['achieved_bps'] / 1e6:.2f} Mbit/s"
        queue = d.get("queue") or {}
        if key == "a_to_b" and isinstance(queue.get("max_packets"), int) and \
                isinstance(queue.get("max_wait_us"), (int, float)):
            text += (f", largest queue {queue['max_packets']} packets, "
                     f"{queue['max_wait_us'] / 1e3:.2f} ms")
        parts.append(text)
    return f" ({'; '.join(parts)})" if parts else ""


def definitions(exp):
    common = ["## How the figures are made", ""]
    if exp.kind == "solo":
        common += [
            "- throughput: iperf3's receiver (bits received over the test's time), for both arms.",
            "- srtt: relayed, the relay's outgoing socket in the trace (srtt_us, every "
            f"{exp.interval_ms} ms); native, the sender socket's tcpi_rtt that iperf3 -J reports "
            "every interval. Median, mean and 95th percentile over the whole flow.",
            "- retransmissions: relayed, the outgoing socket's total (trace); native, iperf3's "
            "sender total.",
            "- ratio: relayed / native of the same run (the two arms run back to back, their "
            "order alternating between runs), then the mean over the runs.",
            "- relay_queued: bytes waiting in the relay for the outgoing socket; sndbuf-limited: "
            "the outgoing socket's tcpi_sndbuf_limited over tcpi_busy_time, at its close."]
    else:
        common += [
            "- throughput per flow: the bytes the relay's outgoing socket got acknowledged "
            f"(bytes_acked in the trace), every {exp.interval_ms} ms over the window before "
            "it, one interval or one srtt whichever is longer; none inside a hole in the "
            "samples (drawn as a break). A gap in a flow's samples is idle, not a hole, when "
            "the samples either side of it show the same counters (bytes acknowledged, sent "
            "and received, retransmissions, ca_state, cwnd, srtt) and it lasts at most the "
            "trace's idle limit (1 s) plus 1.5 intervals: the trace left the socket out because "
            "nothing moved, so it counts as sampled and is drawn flat; so is one after a sample "
            "that held nothing, in a pair that lost no record, whose state moved in its last "
            "interval (flat, then the step).",
            "- share and the sum of all flows: every flow over one window common to all, at "
            "least two intervals, the largest srtt of the flows and half a second (their "
            "samples are offset in time, and each flow's ACKs come bunched: over a shorter "
            "window healthy flows add up above the path); a share is the flow's part of that "
            "sum.",
            f"- steady state: from {format_time(exp.settle_s)} (settle) after the last flow "
            "opened until the first flow closed.",
            "- Jain's fairness index: (Σx)² / (n·Σx²) over the flows' mean throughputs x in the "
            "steady state: 1 when all get the same, 1/n when one gets all.",
            "- queueing delay: srtt minus the base RTT, over the steady state. The base RTT is "
            "the RTT asked plus one full packet's time at the path rate plus what a ping across "
            "the empty path measured beyond the RTT asked (the smallest min_rtt of the flows is "
            "only checked against it: a millisecond-rounded min_rtt reads below the path).",
            "- cclink's queue (fairness charts, with cclink only): the data direction's "
            "`wait_us` of its --queue-log, every 10 ms, the wait a packet arriving then had; "
            "samples more than 1.5 intervals apart leave a hole. The Link section's largest "
            "queue is cclink's own exact maximum, not a sample.",
            "- percentiles: nearest rank, as ccctl trace (tools/ccexpkit/stats.py)."]
    return common + [""]


def figures_json(result):
    def clean(v):
        if isinstance(v, tuple):
            return {"mean": v[0], "ci95": v[1]}
        if isinstance(v, dict):
            return {str(k): clean(x) for k, x in v.items()}
        if isinstance(v, list):
            return [clean(x) for x in v]
        return v
    out = {"experiment": result["experiment"].name, "kind": result["experiment"].kind,
           "environment": result["environment"], "notes": result["notes"],
           "runs": [{k: v for k, v in e.items()} for e in result["runs"]]}
    if "solo" in result:
        out["solo"] = clean(result["solo"])
        out["mathis"] = clean(result.get("mathis") or [])
    if "compete" in result:
        out["jain"] = clean(result["jain"])
        out["compete"] = {label: clean(figs) for (_, label), figs in result["compete"].items()}
        out["steady"] = {str(r): tl.steady for r, tl in result["timelines"].items()}
    if "native" in result:
        native = result["native"]
        out["native"] = {"jain": clean(native["jain"]), "per_run": native["per_run"],
                         "compete": {label: clean(figs)
                                     for (_, label), figs in native["compete"].items()}}
    return out
