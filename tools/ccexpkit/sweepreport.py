"""A sweep's report: the headline figures of every point, its summary.md and charts/sweep.png,
from the points' result folders (points/pN-.../, each a result folder of its own)."""
import math
import os

from . import charts
from .analysis import analyse
from .experiment import SWEEP_FIELDS, load_experiment, path_text
from .report import compete_tables, fmt, mark, means_note, solo_tables
from .stats import mean_ci
from .sweep import path_summary, show


def headline(result):
    """Per run of one point's analysis: {figure name: [value per run]}, the figures that a
    sweep charts (each algorithm's share and throughput, Jain, queueing delay, total)."""
    figs = {}

    def add(name, value):
        figs.setdefault(name, []).append(value)

    strict = result.get("strict")
    failed = {(e["run"], e.get("arm", "relayed")) for e in result["runs"] if e.get("failed")}
    if "timelines" in result:
        for run, tl in result["timelines"].items():
            if strict and (run, "relayed") in failed:
                continue  # --strict: a run that failed a check is in no figure
            by_algo = {}
            queueing, total = [], 0.0
            for i, (_, _, pair) in enumerate(tl.flows):
                f = tl.flow_figures(i)
                share, mbit = by_algo.setdefault(pair.algorithm, [0.0, 0.0])
                by_algo[pair.algorithm] = [share + (f["share_steady_pct"] or 0),
                                           mbit + (f["throughput_steady_mbit"] or 0)]
                total += f["throughput_steady_mbit"] or 0
                if f["queueing_mean_ms"] is not None:
                    queueing.append(f["queueing_mean_ms"])
            for algo, (share, mbit) in sorted(by_algo.items()):
                add(f"share {algo}", share if tl.steady_ok else None)
                add(f"throughput {algo}", mbit if tl.steady_ok else None)
            add("throughput total", total if tl.steady_ok else None)
            add("jain", tl.jain)
            add("queueing", sum(queueing) / len(queueing) if queueing else None)
    else:
        for entry in result["runs"]:
            fig = entry.get("figures")
            if fig and not (strict and entry.get("failed")):
                arm = entry["arm"]
                add(f"throughput {entry['label']} {arm}", fig["throughput_mbit"])
                add(f"srtt {entry['label']} {arm}", fig["srtt_median_ms"])
    return figs


# Panels of the sweep chart: (title, y label, figure-name prefix, the figure's greatest
# possible value, where a confidence band is cut off).
COMPETE_PANELS = (("each algorithm's share of the bottleneck", "share (%)", "share ", 100),
                  ("Jain's fairness index", "Jain's index", "jain", 1),
                  ("queueing delay (mean over the steady state)", "ms", "queueing", None),
                  ("throughput in the steady state", "Mbit/s", "throughput ", None))
SOLO_PANELS = (("throughput", "Mbit/s", "throughput ", None),
               ("srtt median", "ms", "srtt ", None))


UNITS = {"share": "%", "throughput": "Mbit/s", "queueing": "ms", "srtt": "ms"}


def heading(name):
    """A column of the points table: the figure's name with its unit."""
    unit = UNITS.get(name.split(" ", 1)[0])
    return f"{name} ({unit})" if unit else name


def failed_runs(result):
    """The runs of a point that failed a check: "1", "2 native", ..."""
    if result is None:
        return []
    return [f"{e['run']}" + (f" {e['label']}" if e.get("label") else "") +
            (f" {e['arm']}" if e.get("arm", "relayed") != "relayed" or e.get("label") else "")
            for e in result["runs"] if e.get("failed")]


def write_report(out, sweep, strict=False):
    """The sweep's summary.md and charts/sweep.png from the points' result folders; with
    strict, the runs that fail a check are left out of every point's means."""
    exp = load_experiment(os.path.join(out, "experiment.toml"))
    rows = []
    for entry in sweep["points"]:
        point_dir = os.path.join(out, entry["folder"])
        if not os.path.exists(os.path.join(point_dir, "runs.json")):
            rows.append((entry, None, {}))
            continue
        result = analyse(point_dir, strict)
        rows.append((entry, result, {k: mean_ci(v) for k, v in headline(result).items()}))
    names = list(dict.fromkeys(k for _, _, figs in rows for k in figs))
    lines = [f"# {exp.name}: a sweep of {', '.join(k for k, _ in exp.sweep)}", "",
             f"{len(rows)} points, {exp.repeat} run(s) each (mean ± half-width of the 95 % "
             "confidence interval where there are two runs or more); every point has a result "
             "folder of its own with its summary.md and charts.", "",
             f"Path: {path_summary(exp, sweep)}; emulation: {sweep.get('emulation', '?')}.", ""]
    chart = chart_sweep(exp, sweep, rows, names, os.path.join(out, "charts", "sweep"), strict)
    if chart:
        lines += ["![the sweep](charts/sweep.png)", ""]
    lines += ["## The points", "", "| point | " + " | ".join(heading(n) for n in names) + " |",
              "|---|" + "---:|" * len(names)]
    for entry, result, figs in rows:
        cells = [fmt(figs.get(n, (None, None)), 3 if n == "jain" else 2) for n in names]
        point = mark(f"[{entry['label']}]({entry['folder']}/summary.md)", failed_runs(result))
        lines.append(f"| {point} | " + " | ".join(cells) + " |")
    lines += means_note({"strict": strict}, [r for _, res, _ in rows for r in failed_runs(res)])
    for n, (entry, result, _) in enumerate(rows, 1):
        lines += [f"## Point {n}: {entry['label']}", ""]
        if result is None:
            lines += ["Not run (the sweep stopped before it).", ""]
            continue
        lines += [f"Path: {path_text(result['experiment'], result['environment'])}.", ""]
        tables = (compete_tables(result, result["experiment"]) if "compete" in result
                  else solo_tables(result["solo"], result))
        lines += ["#" + t if t.startswith("## ") else t for t in tables]
        lines += [f"- note: {note}" for note in result["notes"]] + [""]
    with open(os.path.join(out, "summary.md"), "w") as f:
        f.write("\n".join(lines))
    return chart


def chart_sweep(exp, sweep, rows, names, prefix, strict=False):
    plt = charts.pyplot()
    done = [(e, figs) for e, r, figs in rows if r is not None]
    # Points with a run that failed a check, by their place on the x axis and series.
    bad = {id(figs) for e, r, figs in rows if failed_runs(r)}
    if plt is None or not done:
        return None
    key = exp.sweep[0][0]
    field = SWEEP_FIELDS[key]
    others = [k for k, _ in exp.sweep[1:]]
    # One series per combination of the other swept fields.
    series = {}
    for entry, figs in done:
        point = entry["point"]
        tag = ", ".join(f"{k} {show(point[k])}" for k in others)
        series.setdefault(tag, []).append((field.axis(field.parse(point[key])), figs))
    kind_panels = COMPETE_PANELS if exp.kind == "compete" else SOLO_PANELS
    panels = [(t, y, [n for n in names if n.startswith(p)], top) for t, y, p, top in kind_panels]
    panels = [p for p in panels if p[2]]
    fig, axes = plt.subplots(1, len(panels), figsize=(4.2 * len(panels), 4.4), squeeze=False)
    colours = plt.get_cmap("tab10").colors
    xs_all = sorted({x for pts in series.values() for x, _ in pts})
    for ax, (title, ylabel, figure_names, top) in zip(axes[0], panels):
        k = 0
        for tag, pts in series.items():
            pts = sorted(pts, key=lambda p: p[0])
            for name in figure_names:
                c = colours[k % len(colours)]
                k += 1
                xs = [x for x, figs in pts if figs.get(name, (None,))[0] is not None]
                ms = [figs[name][0] for x, figs in pts if figs.get(name, (None,))[0] is not None]
                cis = [figs[name][1] or 0 for x, figs in pts
                       if figs.get(name, (None,))[0] is not None]
                if not xs:
                    continue
                what = name.split(" ", 1)[1] if " " in name else ""
                legend = ", ".join(t for t in (what, tag) if t) or None
                ax.plot(xs, ms, "o-", color=c, lw=1.6, ms=4, label=legend)
                flagged = [(x, figs[name][0]) for x, figs in pts
                           if id(figs) in bad and figs.get(name, (None,))[0] is not None]
                if flagged:
                    ax.plot(*zip(*flagged), linestyle="none", marker="o", ms=11,
                            markerfacecolor="none", markeredgecolor="firebrick", mew=1.5,
                            label=None)
                if any(cis):
                    ax.fill_between(xs, [max(0, m - e) for m, e in zip(ms, cis)],
                                    [min(top or math.inf, m + e) for m, e in zip(ms, cis)],
                                    color=c, alpha=0.2, lw=0)
        ax.set_title(title, fontsize=10)
        ax.set_xlabel(field.label([v for _, v in exp.sweep[0][1]]))
        ax.set_ylabel(ylabel)
        if len(xs_all) > 1 and xs_all[0] > 0 and xs_all[-1] / xs_all[0] >= 8:
            ax.set_xscale("log", base=2)
        ax.set_xticks(xs_all, [f"{x:g}" for x in xs_all])
        ax.grid(alpha=0.3)
        if ax.get_legend_handles_labels()[0]:
            ax.legend(fontsize=8)
        ax.margins(y=0.1)
        if top:
            ax.set_ylim(0, top * 1.05)
        else:
            ax.set_ylim(bottom=0)
    band = (f"mean of {exp.repeat} runs per point with its 95 % confidence band"
            if exp.repeat > 1 else "one run per point")
    warning = ""
    if bad:
        how = "left out of its means (--strict)" if strict else "kept in its means"
        warning = (f"\nred rings: a point with a run that failed a check (summary.md), "
                   f"{how}")
    fig.suptitle(f"{exp.name}: {key} swept ({band})\n"
                 f"path: {path_summary(exp, sweep)}{warning}", fontsize=10,
                 color="firebrick" if bad else "black")
    fig.tight_layout()
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    charts.save(fig, prefix, plt)
    return prefix + ".png"
