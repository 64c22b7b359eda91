"""Sweeps: an experiment run over a grid of values of its path fields or flow count.

    [sweep]
    buffer = ["0.5bdp", "1bdp", "2bdp"]

Every point of the grid (all combinations of the lists) runs `repeat` times into a result
folder of its own (points/pN-FIELD-VALUE/, as ccexp run writes one); the sweep's summary.md
holds a table per point and charts of the headline figures against the swept field.
"""
import copy
import itertools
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

