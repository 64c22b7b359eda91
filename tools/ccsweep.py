"""Sweeps: an experiment run over a grid of values of its path fields or flow count.

    [sweep]
    buffer = ["0.5bdp", "1bdp", "2bdp"]

Every point of the grid (all combinations of the lists) runs `repeat` times into a result
folder of its own (points/pN-FIELD-VALUE/, as ccexp run writes one); the sweep's summary.md
holds a table per point and charts of the headline figures against the swept field.
"""
import copy
import itertools
import math
import os
import re

MAX_SWEEP_RUNS = 200  # points times repeat


class SweepField:
    """A sweepable field: how to read a value, set it on an experiment, place it on a chart's
    axis, and the axis's label for the list of values swept."""

    def __init__(self, parse, apply, axis, label):
        self.parse, self.apply, self.axis, self.label = parse, apply, axis, label


def parse(table, exp, fields, field_error, problem):
    """[sweep] as [(key, [(raw, value), ...])] in the file's order; problem(path, message)
    for every field that is not sweepable, not a list, empty, or holds a bad value."""
    if table is None:
        return []
    if not isinstance(table, dict):
        problem(("sweep",), "must be a table ([sweep]) of lists, e.g. buffer = [\"1bdp\", \"2bdp\"]")
        return []
    out = []
    for key, values in table.items():
        at = ("sweep", key)
        if key not in fields:
            problem(at, f"not a field that can be swept (these can: {', '.join(fields)})")
            continue
        if not isinstance(values, list):
            problem(at, "must be a list of values, e.g. [\"1bdp\", \"2bdp\"]")
            continue
        if not values:
            problem(at, "is an empty list: give at least one value")
            continue
        parsed = []
        for i, raw in enumerate(values):
            try:
                value = fields[key].parse(raw)
            except field_error as e:
                problem(at + (i,), str(e))
                continue
            if any(value == v for _, v in parsed):
                problem(at + (i,), f"{raw} is in the list twice")
                continue
            parsed.append((raw, value))
        out.append((key, parsed))
    if any(key == "count" for key, _ in out) and exp.kind != "compete":
        problem(("sweep", "count"), 'only for kind = "compete" (a solo flow runs alone, once)')
    points = 1
    for _, values in out:
        points *= max(1, len(values))
    if points * exp.repeat > MAX_SWEEP_RUNS:
        problem(("sweep",), f"{points} points × {exp.repeat} runs each = {points * exp.repeat} "
                            f"runs, more than the {MAX_SWEEP_RUNS} that a sweep may have")
    return out


def show(raw):
    return raw if isinstance(raw, str) else f"{raw:g}" if isinstance(raw, float) else str(raw)


def points(exp):
    """Every point of the grid: [{key: raw}], the first field varying slowest."""
    keys = [key for key, _ in exp.sweep]
    return [dict(zip(keys, combo))
            for combo in itertools.product(*[[raw for raw, _ in vals] for _, vals in exp.sweep])]


def label(point):
    return ", ".join(f"{k} {show(v)}" for k, v in point.items())


def folder(n, point):
    text = "-".join(f"{k}-{show(v)}" for k, v in point.items())
    return f"p{n}-" + re.sub(r"[^A-Za-z0-9.-]+", "_", text)


def apply(exp, point, fields):
    """The experiment of one point: a copy of exp with the point's values set, no sweep."""
    out = copy.deepcopy(exp)
    for key, raw in point.items():
        fields[key].apply(out, fields[key].parse(raw))
    out.path.resolve_buffer()
    out.sweep = []
    out.name = f"{exp.name} ({label(point)})"
    return out


def path_summary(exp, sweep):
    """The path in a few words, the swept fields named as swept."""
    if sweep.get("emulation_name") == "none":
        return "no path emulated (a bare veth pair; the path fields were not applied)"
    p, swept = exp.path, {key for key, _ in exp.sweep}
    buffer = (f"{p.buffer_bdp:g} BDP" if p.buffer_bdp is not None
              else f"{p.buffer_packets} packets")
    parts = (("rate", f"{p.rate_bps / 1e6:g} Mbit/s"), ("rtt", f"RTT {p.rtt_s * 1e3:g} ms"),
             ("buffer", f"buffer {buffer}"), ("loss", f"loss {p.loss_pct:g} %"))
    return ", ".join(f"{key} swept" if key in swept else text for key, text in parts)


def describe(exp):
    if not exp.sweep:
        return []
    n = len(points(exp))
    lines = [f"sweep: {n} points × {exp.repeat} runs = {n * exp.repeat} runs "
             f"(at most {MAX_SWEEP_RUNS})"]
    lines += [f"  {key}: {', '.join(show(raw) for raw, _ in vals)}" for key, vals in exp.sweep]
    return lines


# -- figures of a point

def headline(cc, result):
    """Per run of one point's analysis: {figure name: [value per run]}, the figures that a
    sweep charts (each algorithm's share and throughput, Jain, queueing delay, total)."""
    figs = {}

    def add(name, value):
        figs.setdefault(name, []).append(value)

    if "timelines" in result:
        for tl in result["timelines"].values():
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
            if fig:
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


def write_report(cc, out, sweep):
    """The sweep's summary.md and charts/sweep.png from the points' result folders."""
    exp = cc.load_experiment(os.path.join(out, "experiment.toml"))
    rows = []
    for entry in sweep["points"]:
        point_dir = os.path.join(out, entry["folder"])
        if not os.path.exists(os.path.join(point_dir, "runs.json")):
            rows.append((entry, None, {}))
            continue
        result = cc.analyse(point_dir)
        rows.append((entry, result, {k: cc.mean_ci(v) for k, v in headline(cc, result).items()}))
    names = list(dict.fromkeys(k for _, _, figs in rows for k in figs))
    lines = [f"# {exp.name}: a sweep of {', '.join(k for k, _ in exp.sweep)}", "",
             f"{len(rows)} points, {exp.repeat} run(s) each (mean ± half-width of the 95 % "
             "confidence interval where there are two runs or more); every point has a result "
             "folder of its own with its summary.md and charts.", "",
             f"Path: {path_summary(exp, sweep)}; emulation: {sweep.get('emulation', '?')}.", ""]
    chart = chart_sweep(cc, exp, sweep, rows, names, os.path.join(out, "charts", "sweep"))
    if chart:
        lines += ["![the sweep](charts/sweep.png)", ""]
    lines += ["## The points", "", "| point | " + " | ".join(heading(n) for n in names) + " |",
              "|---|" + "---:|" * len(names)]
    for entry, result, figs in rows:
        cells = [cc.fmt(figs.get(n, (None, None)), 3 if n == "jain" else 2) for n in names]
        lines.append(f"| [{entry['label']}]({entry['folder']}/summary.md) | " +
                     " | ".join(cells) + " |")
    lines.append("")
    for n, (entry, result, _) in enumerate(rows, 1):
        lines += [f"## Point {n}: {entry['label']}", ""]
        if result is None:
            lines += ["Not run (the sweep stopped before it).", ""]
            continue
        lines += [f"Path: {cc.path_text(result['experiment'], result['environment'])}.", ""]
        tables = (cc.compete_tables(result, result["experiment"]) if "compete" in result
                  else cc.solo_tables(result["solo"]))
        lines += ["#" + t if t.startswith("## ") else t for t in tables]
        lines += [f"- note: {note}" for note in result["notes"]] + [""]
    with open(os.path.join(out, "summary.md"), "w") as f:
        f.write("\n".join(lines))
    return chart


def chart_sweep(cc, exp, sweep, rows, names, prefix):
    plt = cc.pyplot()
    done = [(e, figs) for e, r, figs in rows if r is not None]
    if plt is None or not done:
        return None
    key = exp.sweep[0][0]
    field = cc.SWEEP_FIELDS[key]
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
    fig.suptitle(f"{exp.name}: {key} swept ({band})\n"
                 f"path: {path_summary(exp, sweep)}", fontsize=10)
    fig.tight_layout()
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    cc.save(fig, prefix, plt)
    return prefix + ".png"
