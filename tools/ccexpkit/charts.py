"""The charts of a result folder: relayed against native (fidelity), the fairness of a compete
run, and across runs per algorithm cwnd and srtt over time as the median of every run (and
every flow of that algorithm) with the interquartile range as a band."""
import math
import os
import statistics

from .experiment import path_text
from . import flowtrace
from .flowtrace import read_trace
from .links import queue_series


class Curve(list):
    """(seconds since t0, value) points of one flow, with the holes of its samples (on the
    same clock): the stretches where nothing is known of it."""

    def __init__(self, points, holes=()):
        super().__init__(points)
        self.holes = list(holes)


def series(pair, t0, field, scale=1.0, interval=None, side="dest"):
    """The Curve of a field of a pair's side: the samples that hold it, and, with the trace's
    interval, its holes (flowtrace.side_holes)."""
    samples = pair.samples[side]
    holes = flowtrace.side_holes(pair, side, interval) if interval else []
    return Curve([(s["time"] - t0, s[field] * scale) for s in samples if s.get(field) is not None],
                 [(a - t0, b - t0) for a, b in holes])


def binned(points, interval, nbins):
    """The last value in each bin of the interval, None before the first sample and after the
    last. A bin without a sample between two holds the value before it where the gap is idle
    (the trace leaves out a socket whose state did not move: it stayed as it was), and stays
    None inside a hole of the points' Curve, where nothing is known."""
    holes = getattr(points, "holes", [])
    out = [None] * nbins
    for t, v in points:
        k = math.floor(t / interval)
        if 0 <= k < nbins:
            out[k] = v
    seen = [k for k, v in enumerate(out) if v is not None]
    for k in range(seen[0] + 1, seen[-1]) if seen else ():
        if out[k] is None and out[k - 1] is not None and \
                not any(a < (k + 0.5) * interval < b for a, b in holes):
            out[k] = out[k - 1]
    return out


def quartiles(values):
    """(25th, 50th, 75th percentile), linear between ranks: the bands' own, not the kit's
    nearest-rank percentile (stats.percentile)."""
    s = sorted(values)
    if len(s) == 1:
        return s[0], s[0], s[0]
    q = statistics.quantiles(s, n=4, method="inclusive")
    return q[0], q[1], q[2]


def bands(curves, interval):
    """curves: {algorithm: [[(t, value), ...] per run or flow]} -> {algorithm: (times, q25,
    median, q75, how many curves)}, a time per bin; a bin counts where at least half of the
    curves have it, and is NaN otherwise, so that no line or band crosses it."""
    out = {}
    for algo, runs in curves.items():
        runs = [r for r in runs if r]
        if not runs:
            continue
        end = max(t for r in runs for t, _ in r)
        nbins = max(1, math.floor(end / interval) + 1)
        grid = [binned(r, interval, nbins) for r in runs]
        times, lo, mid, hi = [], [], [], []
        for k in range(nbins):
            vals = [g[k] for g in grid if g[k] is not None]
            times.append((k + 0.5) * interval)
            if not vals or len(vals) * 2 < len(runs):
                lo.append(math.nan)
                mid.append(math.nan)
                hi.append(math.nan)
                continue
            a, b, c = quartiles(vals)
            lo.append(a)
            mid.append(b)
            hi.append(c)
        out[algo] = (times, lo, mid, hi, len(runs))
    return out


def chart(plt, save, cwnd, srtt, interval, title, xlabel, prefix):
    """Two panels, cwnd and srtt, one median line and band per algorithm; False when there is
    nothing to draw."""
    cw, rt = bands(cwnd, interval), bands(srtt, interval)
    if not cw and not rt:
        return False
    fig, (ax1, ax2) = plt.subplots(2, 1, figsize=(11, 7.5), sharex=True)
    colours = plt.get_cmap("tab10").colors
    for ax, data, ylabel in ((ax1, cw, "cwnd (packets)"), (ax2, rt, "srtt (ms)")):
        for i, (algo, (times, lo, mid, hi, n)) in enumerate(sorted(data.items())):
            c = colours[i % len(colours)]
            ax.plot(times, mid, color=c, lw=1.5, label=f"{algo}: median of {n}")
            if n > 1:
                ax.fill_between(times, lo, hi, color=c, alpha=0.25, lw=0,
                                label=f"{algo}: 25th to 75th percentile")
        ax.set_ylabel(ylabel)
        ax.set_ylim(bottom=0)
        ax.grid(alpha=0.3)
        ax.legend(loc="best", fontsize=8, ncol=2)
    ax2.set_xlabel(xlabel)
    fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    save(fig, prefix, plt)
    return True


def chart_over_runs(out, result, plt, prefix):
    """cwnd and srtt per algorithm over time, median and interquartile band across runs."""
    exp, env = result["experiment"], result["environment"]
    strict = result.get("strict")
    failed_runs = {(e["run"], e.get("arm", "relayed")) for e in result["runs"] if e.get("failed")}
    cwnd, srtt = {}, {}
    if exp.kind == "compete":
        for run, tl in result["timelines"].items():
            if strict and (run, "relayed") in failed_runs:
                continue
            for _, _, p in tl.flows:
                cwnd.setdefault(p.algorithm, []).append(
                    series(p, tl.t0, "cwnd", interval=tl.interval))
                srtt.setdefault(p.algorithm, []).append(
                    series(p, tl.t0, "srtt_us", 1e-3, interval=tl.interval))
        xlabel = "seconds since the first flow opened"
    else:
        for entry in result["runs"]:
            if entry.get("arm") == "relayed" and entry.get("figures") and \
                    not (strict and entry.get("failed")):
                trace = read_trace(os.path.join(out, entry["trace"]))
                p = {q.key: q for q in trace.pairs}[entry["figures"]["pair"]]
                iv = exp.interval_ms / 1e3
                cwnd.setdefault(entry["label"], []).append(
                    series(p, p.t_open, "cwnd", interval=iv))
                srtt.setdefault(entry["label"], []).append(
                    series(p, p.t_open, "srtt_us", 1e-3, interval=iv))
        xlabel = "seconds since the relayed flow opened"
    relayed = [e for e in result["runs"] if e.get("arm", "relayed") == "relayed"]
    bad = sorted({e["run"] for e in relayed if e.get("failed")})
    runs = len({e["run"] for e in relayed} - (set(bad) if strict else set()))
    warning = ""
    if bad:
        how = "left out (--strict)" if strict else "included"
        warning = (f"\n⚠ run {', '.join(map(str, bad))} failed a check (Checks in summary.md): "
                   f"{how}")
    title = (f"{exp.name}: cwnd and srtt per algorithm, median across {runs} run(s) and flows "
             f"with the interquartile band (relay's outgoing socket)\n{path_text(exp, env)}"
             f"{warning}")
    return chart(plt, save, cwnd, srtt, exp.interval_ms / 1e3, title, xlabel, prefix)


def pyplot():
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        return plt
    except ImportError:
        return None


def save(fig, prefix, plt):
    for ext in ("png", "svg"):
        fig.savefig(f"{prefix}.{ext}", dpi=110)
    plt.close(fig)


def failed_note(strict):
    return ("⚠ marks runs that failed a check: " +
            ("left out of the means (--strict)" if strict else "kept in the means"))


def chart_fidelity(rows, exp, env, prefix, failed=None, strict=False):
    """failed: the labels of algorithms with a run that failed a check, marked ⚠."""
    plt = pyplot()
    if plt is None:
        return False
    failed = set(failed or ())
    panels = (("throughput_mbit", "throughput (Mbit/s)", "higher is better"),
              ("srtt_median_ms", "srtt median (ms)", "lower is better"),
              ("srtt_p95_ms", "srtt 95th percentile (ms)", "lower is better"),
              ("retrans", "retransmissions (segments)", "lower is better"))
    fig, axes = plt.subplots(1, len(panels), figsize=(15, 4.8))
    labels = [r["label"] + (" ⚠" if r["label"] in failed else "") for r in rows]
    xs = range(len(rows))
    width = 0.38
    for ax, (fig_key, title, better) in zip(axes, panels):
        for k, (arm, colour) in enumerate((("relayed", "#1f77b4"), ("native", "#aaaaaa"))):
            vals = [r[f"{arm}_{fig_key}"][0] or 0 for r in rows]
            errs = [r[f"{arm}_{fig_key}"][1] or 0 for r in rows]
            bars = ax.bar([x + (k - 0.5) * width for x in xs], vals, width,
                          yerr=errs if any(errs) else None,
                          capsize=3, color=colour,
                          label="relayed through ccserver" if arm == "relayed" else "native")
            if arm == "relayed" and f"ratio_{fig_key}" in rows[0]:
                for b, r, err in zip(bars, rows, errs):
                    ratio = r[f"ratio_{fig_key}"][0]
                    top = max(b.get_height() + err,  # above both bars and their error bars
                              r[f"native_{fig_key}"][0] or 0, b.get_height())
                    if ratio is not None:
                        ax.annotate(f"{ratio:.3f}×", (b.get_x() + width, top),
                                    xytext=(0, 4), textcoords="offset points", ha="center",
                                    fontsize=8)
        ax.set_title(f"{title}\n({better})", fontsize=10)
        ax.set_xticks(list(xs), labels)
        ax.set_xlabel("algorithm")
        ax.grid(axis="y", alpha=0.3)
        ax.margins(y=0.15)
    handles, names = axes[0].get_legend_handles_labels()
    fig.legend(handles, names, loc="lower center", ncol=2, fontsize=9, frameon=False)
    runs = f"{exp.repeat} runs, mean and 95 % CI" if exp.repeat > 1 else "1 run"
    warning = f"\n{failed_note(strict)}" if failed else ""
    fig.suptitle(f"{exp.name}: relayed against native (ratios relayed/native above the bars)\n"
                 f"{path_text(exp, env)}; {env.get('emulation_name', '?')}; {runs}{warning}",
                 fontsize=10, color="firebrick" if failed else "black")
    fig.tight_layout(rect=(0, 0.06, 1, 1))
    save(fig, prefix, plt)
    return True


def with_breaks(points, holes):
    """xs and ys of (x, y) points with a NaN wherever a hole (from, to) lies between two of
    them, so that a hole in the data is drawn as a hole, not as a line across it; an idle gap
    is drawn as the line it is."""
    xs, ys = [], []
    for k, (x, y) in enumerate(points):
        if k and flowtrace.in_hole(holes, points[k - 1][0], x):
            xs.append(x)
            ys.append(float("nan"))
        xs.append(x)
        ys.append(y)
    return xs, ys


def chart_fairness(tl, exp, env, run, prefix, failed=False, strict=False, queue=None):
    """queue: cclink's queue of the data direction, (rows of links.read_queue_log, sampling
    interval), drawn on the queueing-delay panel; or a str saying why there is none."""
    plt = pyplot()
    if plt is None:
        return False
    fig, (ax1, ax2, ax3) = plt.subplots(3, 1, figsize=(11, 9), sharex=True)
    colours = plt.get_cmap("tab10").colors
    for i, (n, label, _) in enumerate(tl.flows):
        c = colours[i % len(colours)]
        ax1.plot(tl.times, [r if r is not None else float("nan") for r in tl.rates[i]],
                 color=c, label=label, lw=1.4)
        holes = [(a - tl.t0, b - tl.t0) for a, b in flowtrace.side_holes(tl.flows[i][2], "dest",
                                                                           tl.interval)]
        ax3.plot(*with_breaks(tl.queueing_ms(i), holes),
                 color=c, label=label, lw=1.2)
    if isinstance(queue, tuple):  # over the flows' span: cclink runs before and after them
        span = (tl.t0, tl.t0 + max(tl.ends))
        xs, ys = queue_series([r for r in queue[0] if span[0] <= r[0] <= span[1]], tl.t0,
                              queue[1])
        ax3.plot(xs, ys, color="black", lw=0.9, alpha=0.8,
                 label="cclink queue a->b (ms): the wait a packet arriving then had")
    elif queue:
        ax3.text(0.01, 0.97, queue, transform=ax3.transAxes, fontsize=8, va="top",
                 color="#555555")
    nan = float("nan")
    shares = [[nan if gap else s or 0 for s, gap in zip(row, tl.unknown)] for row in tl.shares]
    ax2.stackplot(tl.times, [[100 * s for s in row] for row in shares],
                  colors=[colours[i % len(colours)] for i in range(len(tl.flows))],
                  labels=[label for _, label, _ in tl.flows], alpha=0.85)
    active = [sum(1 for row in tl.rates if row[k] is not None) for k in range(len(tl.times))]
    ax2.step(tl.times, [100 / a if a and not gap else nan for a, gap in zip(active, tl.unknown)],
             where="mid",
             color="black", ls="--", lw=1, label="fair share")
    for ax in (ax1, ax2, ax3):
        if tl.steady_ok:
            ax.axvspan(*tl.steady, color="#cccccc", alpha=0.35, lw=0, zorder=0,
                       label="steady state" if ax is ax1 else None)
        ax.grid(alpha=0.3)
    if tl.steady_ok:  # the shares fill their panel: mark the steady state by its edges there
        for edge in tl.steady:
            ax2.axvline(edge, color="black", lw=1, ls=":")
    shaped = env.get("emulation_name") != "none"
    rate = exp.path.rate_bps / 1e6 if shaped else 0
    top = max([r for row in tl.rates for r in row if r is not None] + [rate])
    ax1.set_ylim(0, top * 1.12)
    ax3.set_ylim(0, ax3.get_ylim()[1] * 1.3)  # room for the legend above the lines
    if shaped:
        ax1.axhline(rate, color="black", lw=0.8, ls=":", label=f"path rate {rate:g} Mbit/s")
    ax1.set_ylabel("throughput (Mbit/s)")
    ax1.legend(loc="upper right", fontsize=8, ncol=2)
    if any(tl.unknown):
        ax2.text(0.01, 0.97, "blank where a flow that ran has a hole in its samples",
                 transform=ax2.transAxes, fontsize=8, va="top", color="#555555")
    ax2.set_ylabel("share of the bottleneck (%)")
    ax2.set_ylim(0, 100)
    ax2.legend(loc="upper right", fontsize=8, ncol=2)
    ax3.set_ylabel("queueing delay (ms)\nsrtt − base RTT")
    ax3.set_xlabel("seconds since the first flow opened")
    ax3.legend(loc="upper right", fontsize=8, ncol=2)
    j = f"{tl.jain:.3f}" if tl.jain is not None else "n/a (no steady state)"
    window = (f" over {tl.steady[0]:.1f}–{tl.steady[1]:.1f} s (shaded)" if tl.steady_ok else "")
    how = "left out of the means (--strict)" if strict else "kept in the means"
    warning = f"\nTHIS RUN FAILED CHECKS (summary.md, Checks): {how}" if failed else ""
    fig.suptitle(f"{exp.name}, run {run}: Jain's fairness index {j}{window}\n"
                 f"{path_text(exp, env)}{warning}", fontsize=10,
                 color="firebrick" if failed else "black")
    fig.tight_layout()
    save(fig, prefix, plt)
    return True
