#!/usr/bin/env python3
"""Turns the figures of bench/compare.sh into a table of medians and ratios, and a chart.

    report.py RAW OUT MODE       raw figures of a run: OUT/summary.tsv, OUT/report.md, OUT/chart.png
    report.py --summary TSV PNG  table (printed) and chart again from a summary, such as the one of
                                 the run shown on docs/BENCHMARKS.md (bench/page-run.tsv)
"""
import collections
import statistics
import sys

DIRECT = "direct"
# Relays whose connection rate ours is held against, within each round.
HAPROXY_PEERS = ("haproxy", "haproxy-splice")
CPS_KEYS = ("cps_1", "cps_8")
METRICS = [
    ("throughput_Bps", "throughput", lambda v: f"{v / 1e9:.2f} GB/s"),
    ("cpu_s_per_GiB", "CPU per GiB", lambda v: f"{v:.2f} s"),
    ("rtt_median_us", "RTT median", lambda v: f"{v:.1f} us"),
    ("rtt_p99_us", "RTT p99", lambda v: f"{v:.1f} us"),
    ("cps_1", "conn/s 1 client", lambda v: f"{v:.0f}"),
    ("cps_8", "conn/s 8 clients", lambda v: f"{v:.0f}"),
    ("rss_KiB_per_idle_conn", "memory per idle conn", lambda v: f"{v:.1f} KiB"),
]
LABELS = {key: label for key, label, _ in METRICS}
# CPU and memory belong to the relay process; direct TCP has none, so they have no ratio.
RATIO_METRICS = ("throughput_Bps", "rtt_median_us", "rtt_p99_us", "cps_1", "cps_8")
HIGHER_IS_BETTER = ("throughput_Bps", "cps_1", "cps_8")
LOWER_IS_BETTER = ("rtt_median_us", "rtt_p99_us")
SUMMARY_COLUMNS = ["scenario", "metric", "median"] + [f"vs {b}" for b in (DIRECT,) + HAPROXY_PEERS]
NONE = "-"


def is_ours(scenario):
    return scenario.startswith("ccserver")


class Summary:
    """Medians over the rounds and the medians of the same-round ratios, per scenario and metric."""

    def __init__(self, mode, rounds, scenarios, label=None):
        self.mode, self.rounds, self.scenarios = mode, rounds, scenarios
        self.label = label  # which run, for a summary kept for a page
        self.cells = {}  # (scenario, metric) -> {"median": v, "vs direct": r, ...}

    def get(self, scenario, metric, column="median"):
        return self.cells.get((scenario, metric), {}).get(column)


def summarize(rows, mode):
    """rows: (round, scenario, metric, value) as compare.sh records them."""
    vals = collections.defaultdict(dict)  # (scenario, metric) -> {round: value}
    for rnd, scen, metric, value in rows:
        vals[(scen, metric)][rnd] = float(value)

    def ratio(scen, metric, base):
        # Median over rounds of the ratio in the same round: load that changes between rounds
        # cancels out, which a ratio of the two medians would not do.
        v, b = vals.get((scen, metric)), vals.get((base, metric))
        if not v or not b:
            return None
        rs = [v[r] / b[r] for r in v if r in b and b[r]]
        return statistics.median(rs) if rs else None

    summary = Summary(mode, len({r[0] for r in rows}), list(dict.fromkeys(r[1] for r in rows)))
    for (scen, metric), by_round in vals.items():
        cell = {"median": statistics.median(by_round.values())}
        if metric in RATIO_METRICS and scen != DIRECT:
            cell[f"vs {DIRECT}"] = ratio(scen, metric, DIRECT)
        if metric in CPS_KEYS and is_ours(scen):
            for peer in HAPROXY_PEERS:
                cell[f"vs {peer}"] = ratio(scen, metric, peer)
        summary.cells[(scen, metric)] = cell
    return summary


def write_summary(summary, path):
    with open(path, "w") as f:
        f.write(f"# mode\t{summary.mode}\n# rounds\t{summary.rounds}\n")
        if summary.label:
            f.write(f"# run\t{summary.label}\n")
        f.write("\t".join(SUMMARY_COLUMNS) + "\n")
        for scen in summary.scenarios:
            for key, _, _ in METRICS:
                cell = summary.cells.get((scen, key))
                if cell is None:
                    continue
                cols = [NONE if cell.get(c) is None else f"{cell[c]:.6g}" for c in SUMMARY_COLUMNS[2:]]
                f.write("\t".join([scen, key] + cols) + "\n")


def read_summary(path):
    meta, header, summary = {}, None, None
    with open(path) as f:
        lines = f.readlines()
    for line in lines:
        fields = line.rstrip("\n").split("\t")
        if line.startswith("#"):
            meta[fields[0].lstrip("# ")] = fields[1]
        elif header is None:
            header = fields
            summary = Summary(meta.get("mode", "?"), int(meta.get("rounds", 0)), [], meta.get("run"))
        elif fields != [""]:
            row = dict(zip(header, fields))
            scen = row["scenario"]
            if scen not in summary.scenarios:
                summary.scenarios.append(scen)
            summary.cells[(scen, row["metric"])] = {
                c: float(v) for c, v in row.items() if c not in ("scenario", "metric") and v != NONE}
    return summary


def table(summary):
    lines = [f"Mode: {summary.mode}, rounds: {summary.rounds}; each cell is the median over"
             " the rounds, with the ratio to direct TCP of the same round in brackets.", ""]
    lines.append("| scenario | " + " | ".join(m[1] for m in METRICS) + " |")
    lines.append("|---" * (len(METRICS) + 1) + "|")
    for s in summary.scenarios:
        cells = []
        for key, _, fmt in METRICS:
            m, r = summary.get(s, key), summary.get(s, key, f"vs {DIRECT}")
            cells.append(NONE if m is None else fmt(m) + ("" if r is None else f" ({r:.2f}x)"))
        lines.append(f"| {s} | " + " | ".join(cells) + " |")

    # Connection rates swing with the machine from round to round; against haproxy they are
    # compared within each round too.
    peers = [p for p in HAPROXY_PEERS if p in summary.scenarios]
    ours = [s for s in summary.scenarios if is_ours(s)]
    if peers and ours:
        lines += ["", "conn/s against haproxy, median over the rounds of the ratio in the same round:",
                  ""]
        lines.append("| scenario | " + " | ".join(f"{k} vs {p}" for k in ("1 client", "8 clients")
                                                    for p in peers) + " |")
        lines.append("|---" * (2 * len(peers) + 1) + "|")
        for s in ours:
            cells = [summary.get(s, key, f"vs {p}") for key in CPS_KEYS for p in peers]
            lines.append(f"| {s} | " + " | ".join(NONE if r is None else f"{r:.2f}x" for r in cells)
                         + " |")
    return lines


# Chart: the same-round ratios to direct TCP, higher-is-better and lower-is-better figures in
# panels of their own, then the relay's own CPU and memory in their units.
CHART_SIZE_IN = (12, 9)
CHART_DPI = 110
DIRECT_LINE = dict(color="black", linestyle="--", linewidth=1.3)
OURS_COLOUR, PEER_COLOUR = "#7b3294", "#9aa5b1"
METRIC_COLOURS = {"throughput_Bps": "#3b6fb6", "cps_1": "#f28e2b", "cps_8": "#b65f12",
                  "rtt_median_us": "#59a14f", "rtt_p99_us": "#2d6a27"}
# Room above the tallest bar (or the 1.0 line) for the value labels.
HEADROOM = 1.18
# Share of the panel's height below zero when a bar is negative.
NEGATIVE_LABEL_ROOM = 0.08
# PSS growth of a relay that allocates nothing per connection comes out as +-0.0.
ZERO_SNAP = 0.05


def _relays(summary):
    return [s for s in summary.scenarios if s != DIRECT]


def _scenario_axis(ax, relays):
    ax.set_xticks(range(len(relays)), relays, rotation=30, ha="right", rotation_mode="anchor")
    for tick, scen in zip(ax.get_xticklabels(), relays):
        if is_ours(scen):
            tick.set_fontweight("bold")
    ax.set_xlim(-0.6, len(relays) - 0.4)
    ax.grid(axis="y", alpha=0.35)
    ax.set_axisbelow(True)


def _ratio_panel(ax, summary, keys, title, ylabel):
    relays = _relays(summary)
    width = 0.8 / len(keys)
    tallest = 1.0
    for i, key in enumerate(keys):
        ys = [summary.get(s, key, f"vs {DIRECT}") for s in relays]
        ys = [0.0 if y is None else y for y in ys]
        tallest = max([tallest] + ys)
        xs = [x + (i - (len(keys) - 1) / 2) * width for x in range(len(relays))]
        ax.bar(xs, ys, width, label=LABELS[key], color=METRIC_COLOURS[key], edgecolor="black",
               linewidth=0.4)
    ax.axhline(1.0, label="direct TCP = 1.0", **DIRECT_LINE)
    ax.set_ylim(0, tallest * HEADROOM)
    ax.set_title(title, fontsize=12, fontweight="bold")
    ax.set_ylabel(ylabel)
    _scenario_axis(ax, relays)
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.2), ncol=len(keys) + 1, fontsize=9,
              frameon=False)


def _absolute_panel(ax, summary, key, fmt, title, ylabel):
    relays = [s for s in _relays(summary) if summary.get(s, key) is not None]
    ys = [summary.get(s, key) for s in relays]
    ys = [0.0 if abs(y) < ZERO_SNAP else y for y in ys]
    colours = [OURS_COLOUR if is_ours(s) else PEER_COLOUR for s in relays]
    bars = ax.bar(range(len(relays)), ys, 0.6, color=colours, edgecolor="black", linewidth=0.4)
    ax.bar_label(bars, [fmt(y) for y in ys], padding=2, fontsize=9)
    ax.legend([bars[colours.index(c)] for c in (OURS_COLOUR, PEER_COLOUR) if c in colours],
              [n for c, n in ((OURS_COLOUR, "ccserver"), (PEER_COLOUR, "other relays"))
               if c in colours], loc="upper left", fontsize=9)
    top = max([0.0] + ys) * HEADROOM or 1.0
    lowest = min([0.0] + ys)
    # A bar below zero gets room for its label above the scenario names.
    ax.set_ylim(lowest * HEADROOM - NEGATIVE_LABEL_ROOM * top if lowest < 0 else 0.0, top)
    ax.set_title(title, fontsize=12, fontweight="bold")
    ax.set_ylabel(ylabel)
    _scenario_axis(ax, relays)


def chart(summary, png):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=CHART_SIZE_IN, dpi=CHART_DPI, layout="constrained")
    grid = fig.add_gridspec(2, 2, width_ratios=[3, 2])
    _ratio_panel(fig.add_subplot(grid[0, 0]), summary, HIGHER_IS_BETTER,
                 "Higher is better: throughput, connection rate",
                 "ratio to direct TCP, higher is better \u2191")
    _ratio_panel(fig.add_subplot(grid[0, 1]), summary, LOWER_IS_BETTER,
                 "Lower is better: round trip (64-byte ping)",
                 "ratio to direct TCP, lower is better \u2193")
    bottom = grid[1, :].subgridspec(1, 2)
    _absolute_panel(fig.add_subplot(bottom[0, 0]), summary, "cpu_s_per_GiB", lambda v: f"{v:.2f}",
                    "Lower is better: relay's CPU time per GiB relayed",
                    "seconds per GiB, lower is better \u2193")
    _absolute_panel(fig.add_subplot(bottom[0, 1]), summary, "rss_KiB_per_idle_conn",
                    lambda v: f"{v:.1f}", "Lower is better: memory per idle relayed connection",
                    "KiB per connection, lower is better \u2193")
    what = summary.label or f"{summary.mode} mode"
    fig.suptitle(f"Relays on loopback, {what}: medians of {summary.rounds} rounds", fontsize=14)
    fig.savefig(png)
    plt.close(fig)


def main(argv):
    if len(argv) == 3 and argv[0] == "--summary":
        summary = read_summary(argv[1])
        print("\n".join(table(summary)))
        chart(summary, argv[2])
        return 0
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    raw, out, mode = argv
    with open(raw) as f:
        rows = [line.rstrip("\n").split("\t") for line in f][1:]
    summary = summarize(rows, mode)
    write_summary(summary, f"{out}/summary.tsv")
    lines = table(summary)
    with open(f"{out}/report.md", "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    chart(summary, f"{out}/chart.png")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
