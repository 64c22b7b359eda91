"""Charts across runs: per algorithm, cwnd and srtt over time as the median of every run (and
every flow of that algorithm) with the interquartile range as a band."""
import math
import statistics


def series(samples, t0, field, scale=1.0):
    """(seconds since t0, value) of the samples that hold the field."""
    return [(s["time"] - t0, s[field] * scale) for s in samples if s.get(field) is not None]


def binned(points, interval, nbins):
    """The last value in each bin of the interval, None before the first sample and after the
    last. A bin without a sample between two holds the value before it: the trace leaves out a
    side that sent nothing in an interval, and its state stayed as it was."""
    out = [None] * nbins
    for t, v in points:
        k = math.floor(t / interval)
        if 0 <= k < nbins:
            out[k] = v
    seen = [k for k, v in enumerate(out) if v is not None]
    for k in range(seen[0] + 1, seen[-1]) if seen else ():
        if out[k] is None:
            out[k] = out[k - 1]
    return out


def quartiles(values):
    """(25th, 50th, 75th percentile), linear between ranks as ccexp's percentile()."""
    s = sorted(values)
    if len(s) == 1:
        return s[0], s[0], s[0]
    q = statistics.quantiles(s, n=4, method="inclusive")
    return q[0], q[1], q[2]


def bands(curves, interval):
    """curves: {algorithm: [[(t, value), ...] per run or flow]} -> {algorithm: (times, q25,
    median, q75, how many curves)}; a bin counts where at least half of the curves have it."""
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
            if len(vals) * 2 < len(runs):
                continue
            a, b, c = quartiles(vals)
            times.append((k + 0.5) * interval)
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
