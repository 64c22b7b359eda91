"""ccplot: charts of a ccserver flow trace (ccserver PORT -trace FILE).

For each pair, over time: throughput (the growth of bytes delivered over at least one interval
and one srtt), the congestion window, the smoothed round trip, and the pacing rate with BBR's
bandwidth estimate where the trace has them. One colour per algorithm, the same in every
chart. Writes PREFIX.png and PREFIX.svg.

Needs Debian's python3-matplotlib (bash tools/deps.sh python3-matplotlib).
"""
import argparse
import math
import os
import sys
import zlib

from . import flowtrace  # the reader ccexp uses too
from .flowtrace import GAP_INTERVALS, STATE_FIELDS, read_trace

EXIT_OK, EXIT_USAGE, EXIT_NOTHING = 0, 1, 2

# Fixed colours, so that an algorithm looks the same in every chart: the most used ones get
# the strongest colours; names not listed get one of the rest, chosen by a hash of the name.
ALGORITHM_COLOURS = {
    "reno": "#1f77b4", "cubic": "#ff7f0e", "bbr": "#2ca02c", "vegas": "#d62728",
    "westwood": "#9467bd", "dctcp": "#8c564b", "htcp": "#e377c2", "bic": "#bcbd22",
    "illinois": "#17becf", "default": "#7f7f7f", "highspeed": "#393b79", "hybla": "#637939",
    "lp": "#8c6d31", "scalable": "#843c39", "veno": "#7b4173", "yeah": "#3182bd",
    "bbr2": "#31a354", "bbr3": "#006d2c",
}
SPARE_COLOURS = ["#e6550d", "#756bb1", "#636363", "#a55194", "#6baed6", "#fd8d3c", "#74c476",
                 "#9e9ac8", "#ad494a", "#cedb9c"]
# Pairs of one algorithm differ by their line style.
LINE_STYLES = ["-", "--", ":", "-."]

FIGURE_WIDTH_INCHES = 11
PANELS_INCHES = 11.5
TITLE_INCHES = 0.5
LEGEND_ROW_INCHES = 0.24
LEGEND_COLUMNS = 4

# The sample fields that the charts use, and those that tell an idle gap from a hole.
DRAWN_FIELDS = tuple(dict.fromkeys(("time", "t", "bytes_acked", "delivered", "mss", "cwnd",
                                    "srtt_us", "pacing_rate_bps", "bbr_bw_bps") + STATE_FIELDS +
                                   flowtrace.HELD_FIELDS))

MICROS_PER_MILLI = 1e3
BITS_PER_BYTE = 8
BITS_PER_MBIT = 1e6
SSTHRESH_UNSET = 2147483647


def colour(algo):
    """The colour of an algorithm, the same in every chart."""
    if algo in ALGORITHM_COLOURS:
        return ALGORITHM_COLOURS[algo]
    return SPARE_COLOURS[zlib.crc32(algo.encode()) % len(SPARE_COLOURS)]


def number(record, key):
    value = record.get(key)
    return float(value) if isinstance(value, (int, float)) and not isinstance(value, bool) else None


def typical_spacing(samples):
    """The samples' usual spacing: the interval of a trace without its open record."""
    gaps = sorted(b["time"] - a["time"] for a, b in zip(samples, samples[1:]))
    return gaps[len(gaps) // 2] if gaps else 1.0


def throughput(pair, side):
    """(sample, Mbit/s) at each sample: the growth of bytes delivered over the window before it,
    at least one interval and one srtt long (flowtrace.rates, as ccexp), so that uneven sampling
    cannot put the rate above the path; the sample after a hole in the samples has the mean
    over the hole, drawn apart from the lines."""
    samples = [s for s in pair.samples[side] if number(s, "time") is not None]
    interval = pair.interval_s or typical_spacing(samples)
    rates = flowtrace.rates(pair, [s["time"] for s in samples], interval, side, after_holes=True)
    return list(zip(samples, rates))


def series(pair, side, t0):
    """The curves of one side of a pair: x (seconds since t0) and y lists per quantity. A NaN
    in y breaks a line: across a hole in the samples (flowtrace.side_holes: no data; an idle
    gap, in which the trace left out a socket whose state did not move, is drawn flat), across
    a stretch of more than GAP_INTERVALS intervals whose samples lack the value, and, in the
    throughput's steps, where an interval had no rate."""
    samples = [s for s in pair.samples[side]
               if number(s, "time") is not None and number(s, "t") is not None]
    interval = pair.interval_s or typical_spacing(samples)
    side_gaps = flowtrace.side_gaps(pair, side, interval) if interval else []
    holes = [(a, b) for a, b, idle in side_gaps if not idle]
    # An idle gap whose state moved in its last interval: the value holds until then.
    moved = {round(a, 6): b for a, b, idle in side_gaps if idle}
    gap = GAP_INTERVALS * interval if interval else math.inf

    def x_at(s, t):
        # The monotonic t of the pair, placed on the wall clock at the pair's open.
        base = pair.open_time if pair.open_time is not None else number(s, "time") - number(s, "t")
        return base + t - t0

    def broken(points):
        """xs, ys of (sample, value) points, None for a value that says nothing."""
        xs, ys = [], []
        prev = None  # the sample of the last value drawn
        skipped = False  # whether samples without a value lie since it
        for s, v in points:
            if v is None or number(s, "t") is None:
                skipped = True
                continue
            if prev is not None and (
                    flowtrace.in_hole(holes, prev["time"], s["time"]) or
                    (skipped and number(s, "t") - number(prev, "t") > gap)):
                xs.append(x_at(s, number(s, "t")))
                ys.append(math.nan)
            elif prev is not None and ys[-1] != v and round(prev["time"], 6) in moved:
                until = moved[round(prev["time"], 6)] - interval
                if until > prev["time"]:
                    xs.append(x_at(prev, number(prev, "t") + until - prev["time"]))
                    ys.append(ys[-1])
            xs.append(x_at(s, number(s, "t")))
            ys.append(v)
            prev, skipped = s, False
        return xs, ys

    def field(key, scale, skip_zero=False):
        values = []
        for s in samples:
            v = number(s, key)
            values.append((s, None if v is None or (skip_zero and v == 0) else v * scale))
        return broken(values)

    return {
        "throughput": broken(throughput(pair, side)),
        "cwnd": field("cwnd", 1),
        # Zeros say nothing here: no round trip measured yet, no pacing limit, or a field the
        # kernel does not report (named in the open record's kernel_lacks, always 0).
        "srtt": field("srtt_us", 1 / MICROS_PER_MILLI, skip_zero=True),
        "pacing": field("pacing_rate_bps", 1 / BITS_PER_MBIT, skip_zero=True),
        "bbr_bw": field("bbr_bw_bps", 1 / BITS_PER_MBIT, skip_zero=True),
    }


def isolated(xs, ys):
    """The points of a broken line that have no neighbour to draw a line to."""
    points = []
    for i, y in enumerate(ys):
        if math.isnan(y):
            continue
        before = i > 0 and not math.isnan(ys[i - 1])
        after = i + 1 < len(ys) and not math.isnan(ys[i + 1])
        if not before and not after:
            points.append((xs[i], y))
    return points


def first_time(pairs):
    times = []
    for p in pairs:
        if p.open_time is not None:
            times.append(p.open_time)
        for side in p.samples.values():
            times.extend(number(s, "time") for s in side[:1] if number(s, "time") is not None)
    return min(times) if times else 0.0


def draw(pairs, side, title, prefix):
    """Draws the four panels of the pairs; returns the files written."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.lines import Line2D

    t0 = first_time(pairs)
    panels = [
        ("throughput", "throughput (Mbit/s)",
         "Throughput: growth of bytes delivered over at least one srtt"),
        ("cwnd", "cwnd (segments)", "Congestion window"),
        ("srtt", "srtt (ms)", "Smoothed round-trip time"),
        ("rate", "rate (Mbit/s)",
         "Pacing rate (line) and BBR bandwidth estimate (broad pale band)"),
    ]
    ncol = min(len(pairs), LEGEND_COLUMNS)
    legend_rows = math.ceil(len(pairs) / ncol)
    # Room above the panels for the title and the legend, which then covers no data.
    top_inches = TITLE_INCHES + LEGEND_ROW_INCHES * legend_rows
    height = PANELS_INCHES + top_inches
    fig, axes = plt.subplots(len(panels), 1, sharex=True, figsize=(FIGURE_WIDTH_INCHES, height))
    per_algo = {}
    handles = []
    drawn = {}
    for p in pairs:
        c = colour(p.algo)
        style = LINE_STYLES[per_algo.get(p.algo, 0) % len(LINE_STYLES)]
        per_algo[p.algo] = per_algo.get(p.algo, 0) + 1
        curves = series(p, side, t0)
        for ax, (name, _, _) in zip(axes, panels):
            if name == "rate":
                # The estimate under the pacing rate: in BBR's cruise phase they are one line.
                ax.plot(*curves["bbr_bw"], color=c, linewidth=5, alpha=0.3, solid_capstyle="butt")
                lines = [curves["pacing"]]
            else:
                lines = [curves[name]]
            for xs, ys in lines:
                ax.plot(xs, ys, color=c, linestyle=style, linewidth=1.2)
                if isolated(xs, ys):
                    ax.plot(*zip(*isolated(xs, ys)), color=c, linestyle="none", marker="o",
                            markersize=3)
            values = lines[0][1] + (curves["bbr_bw"][1] if name == "rate" else [])
            drawn[name] = drawn.get(name, False) or any(not math.isnan(y) for y in values)
        state = "" if p.reason else ", running"
        handles.append(Line2D([], [], color=c, linestyle=style, linewidth=2,
                              label=f"{p.label}{state}"))
    for ax, (name, ylabel, panel_title) in zip(axes, panels):
        if not drawn.get(name):
            ax.text(0.5, 0.5, "nothing to draw: these samples have no such values",
                    transform=ax.transAxes, ha="center", va="center", color="#555555")
        ax.set_ylabel(ylabel)
        ax.set_title(panel_title, fontsize=10, loc="left")
        ax.set_ylim(bottom=0)
        ax.grid(True, alpha=0.3)
    axes[-1].set_xlabel("time since the first pair opened (s)")
    axes[-1].set_xlim(left=0)
    fig.suptitle(f"{title} ({side} side)", fontsize=13, y=1 - 0.15 / height)
    # The legend fills its columns first; this order makes it read row by row, in pair order.
    by_rows = [handles[r * ncol + c] for c in range(ncol) for r in range(legend_rows)
               if r * ncol + c < len(handles)]
    fig.legend(handles=by_rows, loc="upper center", ncol=ncol, frameon=False, fontsize=10,
               bbox_to_anchor=(0.5, 1 - TITLE_INCHES / height))
    fig.tight_layout(rect=(0, 0, 1, 1 - top_inches / height))
    written = []
    for ext in ("png", "svg"):
        path = f"{prefix}.{ext}"
        fig.savefig(path, dpi=110)
        written.append(path)
    plt.close(fig)
    return written


def select(pairs, wanted):
    """The pairs named by --pair (numbers, or RUN:PAIR after a restart); all without it."""
    if not wanted:
        return pairs, []
    keys = {p.key: p for p in pairs}
    missing = [w for w in wanted if w not in keys]
    return [keys[w] for w in wanted if w in keys], missing


class ArgumentParser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        print(f"ccplot: {message}", file=sys.stderr)
        sys.exit(EXIT_USAGE)


def main(argv=None):
    ap = ArgumentParser(
        prog="ccplot", description=__doc__.split("\n\n")[1].replace("\n", " "),
        epilog="exit codes: 0 done, 1 bad arguments or a TRACE that cannot be read, "
               "2 nothing to draw (no samples of the chosen pairs and side)")
    ap.add_argument("trace", metavar="TRACE", help="the trace file (JSON Lines)")
    ap.add_argument("--out", metavar="PREFIX",
                    help="where to write PREFIX.png and PREFIX.svg (default: TRACE without "
                         "its extension)")
    ap.add_argument("--pair", metavar="N", nargs="+",
                    help="only these pairs (RUN:N for the pairs of a server restarted on the "
                         "same file)")
    ap.add_argument("--title", metavar="TEXT",
                    help="the chart's title (default: the trace file's name)")
    ap.add_argument("--side", choices=("dest", "client"), default="dest",
                    help="dest: the socket toward the destination (default); client: the "
                         "socket back to the client")
    args = ap.parse_args(argv)

    try:
        with open(args.trace, encoding="utf-8", errors="replace") as f:
            trace = read_trace(f, set(args.pair) if args.pair else None, DRAWN_FIELDS)
    except OSError as e:
        print(f"ccplot: cannot read {args.trace}: {e.strerror}", file=sys.stderr)
        return EXIT_USAGE
    if trace.bad_lines:
        line, reason = trace.first_bad
        if trace.bad_lines == 1:
            what = f"1 line of {args.trace} does not parse as a trace record (line {line}"
        else:
            what = (f"{trace.bad_lines} lines of {args.trace} do not parse as trace records "
                    f"(first: line {line}")
        print(f"ccplot: {what}: {reason})", file=sys.stderr)
    pairs, missing = select(trace.pairs, args.pair)
    if missing:
        print(f"ccplot: no pair {', '.join(missing)} in {args.trace}", file=sys.stderr)
        return EXIT_USAGE
    pairs = [p for p in pairs if p.samples[args.side]]
    if not pairs:
        print(f"ccplot: no {args.side} samples to draw in {args.trace}", file=sys.stderr)
        return EXIT_NOTHING
    prefix = args.out or os.path.splitext(args.trace)[0]
    for path in draw(pairs, args.side, args.title or os.path.basename(args.trace), prefix):
        print(path)
    return EXIT_OK

