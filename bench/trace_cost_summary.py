#!/usr/bin/env python3
"""Sums up the raw figures of bench/trace_cost.sh: one or more raw.tsv files, whose rounds are
pooled. Per scenario: median throughputs, and the median, middle half and a bootstrap 95 %
interval of the per-round ratios traced / plain, of the throughput and of the relay's CPU per
GiB; and the records the trace wrote per second."""
import collections
import random
import statistics
import sys

TITLES = {"pairs": "pairs, sampled every 10 ms", "single": "1 pair, sampled every 1 ms"}
RESAMPLES = 2000


def interval(values):
    """Bootstrap 95 % interval of the median (fixed seed: the same files give the same text)."""
    rng = random.Random(1)
    medians = sorted(statistics.median(rng.choices(values, k=len(values))) for _ in range(RESAMPLES))
    return medians[int(RESAMPLES * 0.025)], medians[int(RESAMPLES * 0.975)]


def describe(values):
    values = sorted(values)
    low, high = interval(values)
    return (f"median {statistics.median(values):.3f}, middle half {values[len(values) // 4]:.3f}"
            f" to {values[(3 * len(values)) // 4]:.3f}, 95 % interval {low:.3f} to {high:.3f}")


def main(paths):
    # (scenario, variant) -> {(file, round): (bytes/s, cpu s/GiB, records/s)}
    runs = collections.defaultdict(dict)
    for path in paths:
        for line in list(open(path))[1:]:
            rnd, scen, var, *values = line.rstrip("\n").split("\t")
            runs[(scen, var)][(path, rnd)] = tuple(float(v) for v in values)
    for scen in ("pairs", "single"):
        plain, traced = runs[(scen, "plain")], runs[(scen, "traced")]
        both = [r for r in plain if r in traced]
        if not both:
            continue

        def med(variant, i):
            return statistics.median(v[i] for v in variant.values())

        print(f"{TITLES[scen]} ({len(both)} rounds):")
        print(f"  throughput: plain {med(plain, 0) / 1e9:.2f} GB/s, traced {med(traced, 0) / 1e9:.2f}"
              f" GB/s; ratio traced/plain {describe([traced[r][0] / plain[r][0] for r in both])}")
        print(f"  relay CPU per GiB: plain {med(plain, 1):.3f} s, traced {med(traced, 1):.3f} s;"
              f" ratio {describe([traced[r][1] / plain[r][1] for r in both if plain[r][1] > 0])}")
        print(f"  trace records written: {med(traced, 2):.0f} per second")


if __name__ == "__main__":
    main(sys.argv[1:])
