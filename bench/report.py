#!/usr/bin/env python3
"""Turns the raw figures of bench/compare.sh into a table of medians and ratios, and a chart."""
import collections
import statistics
import subprocess
import sys

raw, out, mode = sys.argv[1], sys.argv[2], sys.argv[3]
rows = [l.rstrip("\n").split("\t") for l in open(raw)][1:]
vals = collections.defaultdict(dict)  # (scenario, metric) -> {round: value}
for rnd, scen, metric, value in rows:
    vals[(scen, metric)][rnd] = float(value)

scenarios = list(dict.fromkeys(r[1] for r in rows))
metrics = [
    ("throughput_Bps", "throughput", lambda v: f"{v / 1e9:.2f} GB/s"),
    ("cpu_s_per_GiB", "CPU per GiB", lambda v: f"{v:.2f} s"),
    ("rtt_median_us", "RTT median", lambda v: f"{v:.1f} us"),
    ("rtt_p99_us", "RTT p99", lambda v: f"{v:.1f} us"),
    ("cps_1", "conn/s 1 client", lambda v: f"{v:.0f}"),
    ("cps_8", "conn/s 8 clients", lambda v: f"{v:.0f}"),
    ("rss_KiB_per_idle_conn", "memory per idle conn", lambda v: f"{v:.1f} KiB"),
]
ratio_metrics = {"throughput_Bps", "rtt_median_us", "rtt_p99_us", "cps_1", "cps_8"}


def median(scen, metric):
    v = vals.get((scen, metric))
    return statistics.median(v.values()) if v else None


def ratio(scen, metric, base="direct"):
    """Median over rounds of the ratio to base in the same round."""
    v, d = vals.get((scen, metric)), vals.get((base, metric))
    if not v or not d:
        return None
    rs = [v[r] / d[r] for r in v if r in d and d[r]]
    return statistics.median(rs) if rs else None


lines = [f"Mode: {mode}, rounds: {len(set(r[0] for r in rows))}; each cell is the median over"
         " the rounds, with the ratio to direct TCP of the same round in brackets.", ""]
lines.append("| scenario | " + " | ".join(m[1] for m in metrics) + " |")
lines.append("|---" * (len(metrics) + 1) + "|")
for s in scenarios:
    cells = []
    for key, _, fmt in metrics:
        m = median(s, key)
        if m is None:
            cells.append("-")
            continue
        r = ratio(s, key) if key in ratio_metrics and s != "direct" else None
        cells.append(fmt(m) + (f" ({r:.2f}x)" if r is not None else ""))
    lines.append(f"| {s} | " + " | ".join(cells) + " |")

# Connection rates swing with the machine from round to round; against haproxy they are
# compared within each round too.
peers = [p for p in ("haproxy", "haproxy-splice") if p in scenarios]
ours = [s for s in scenarios if s.startswith("ccserver")]
if peers and ours:
    lines += ["", "conn/s against haproxy, median over the rounds of the ratio in the same round:", ""]
    lines.append("| scenario | " + " | ".join(f"{k} vs {p}" for k in ("1 client", "8 clients")
                                                for p in peers) + " |")
    lines.append("|---" * (2 * len(peers) + 1) + "|")
    for s in ours:
        cells = [ratio(s, key, p) for key in ("cps_1", "cps_8") for p in peers]
        lines.append(f"| {s} | " + " | ".join("-" if r is None else f"{r:.2f}x" for r in cells)
                     + " |")
open(f"{out}/report.md", "w").write("\n".join(lines) + "\n")
print("\n".join(lines))

# Chart: ratio to direct per scenario for the ratio metrics.
chart = [s for s in scenarios if s != "direct"]
keys = ["throughput_Bps", "rtt_median_us", "cps_1", "cps_8"]
with open(f"{out}/ratios.dat", "w") as f:
    f.write("# scenario " + " ".join(keys) + "\n")
    for s in chart:
        f.write(s + " " + " ".join(f"{ratio(s, k) or 0:.3f}" for k in keys) + "\n")
gp = f"""
set terminal pngcairo size 900,480
set output '{out}/ratios.png'
set title 'Relays on loopback: ratio to direct TCP (median of rounds)'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set ylabel 'ratio to direct'
set yrange [0:*]
set xrange [-0.6:{len(chart) - 0.4}]
set key outside bottom center horizontal
set grid ytics
plot '{out}/ratios.dat' using 2:xtic(1) title 'throughput', \
     '' using 3 title 'RTT median (lower is better)', \
     '' using 4 title 'conn/s 1 client', \
     '' using 5 title 'conn/s 8 clients'
"""
subprocess.run(["gnuplot"], input=gp, text=True, check=True)
