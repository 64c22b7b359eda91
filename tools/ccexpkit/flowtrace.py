"""flowtrace: reading ccserver's flow traces (ccserver PORT -trace FILE), shared by ccexp and
ccplot, so that both see the same pairs, the same holes and the same rates.

- read_trace: the pairs of a trace in order of open, their samples and close records.
- rates: a flow's throughput (bytes delivered) over a window of at least one srtt, with
  holes left as holes.
- gaps, holes, coverage: where a side has no sample, whether each such gap is idle (its state
  known: the trace leaves out a socket whose state did not move) or a hole (no data), and the
  share of a flow's intervals that are covered.

docs/TRACE-READING.md describes how the figures are read.
"""
import json
import math

# A side with no sample for longer than this many intervals was not sampled there: a gap.
GAP_INTERVALS = 1.5
# Each flow's ACKs come bunched (delayed ACKs, the reverse path), up to tens of milliseconds:
# summed over several flows and a short window they pass the path rate while every flow is
# within it (three relayed flows on 10 Mbit/s read 10.17 Mbit/s over 0.2 s, 10.03 over 0.3 s,
# 9.86 over 0.5 s; 9.65 over the steady state, the path's payload rate). The sum of all flows
# is taken over at least this long.
SUM_WINDOW_MIN_S = 0.5
# Sample times are microseconds; a hole and a stretch that only touch at an end do not overlap.
TIME_EPSILON = 1e-6
# The trace samples a live, idle and unchanged socket at least this often (docs/TRACE.md).
IDLE_LIMIT_S = 1.0
# What a sample says of a socket's state. Two samples alike in every one of these that both
# hold bound a stretch in which the trace left the socket out because nothing moved.
STATE_FIELDS = ("bytes_acked", "bytes_sent", "bytes_received", "retrans", "total_retrans",
                "ca_state", "cwnd", "srtt_us")


class Pair:
    """What the trace says of one relayed pair: its open and close records and its samples per
    side ("dest": the relay's outgoing socket, "client": the accepted one)."""

    def __init__(self, run, number, record=None):
        self.run, self.number = run, number
        self.open = record or {}
        self.close = None
        self.samples = {"dest": [], "client": []}
        self.lacks = set(self.open.get("kernel_lacks") or [])

    @property
    def key(self):
        """"N" for pair N of the first server run, "R:N" for later runs in the same file."""
        return f"{self.run}:{self.number}" if self.run > 1 else str(self.number)

    @property
    def algorithm(self):
        return str(self.open.get("algo", "?"))

    algo = algorithm

    @property
    def mode(self):
        return str(self.open.get("mode", "?"))

    @property
    def open_time(self):
        """Unix time of the open record; None when the trace lacks it."""
        v = self.open.get("time")
        return float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else None

    @property
    def reason(self):
        """The close reason; None while the pair runs (or ran when the trace ended)."""
        return None if self.close is None else str(self.close.get("reason", "closed"))

    @property
    def label(self):
        run = f"run {self.run} " if self.run > 1 else ""
        return f"{run}pair {self.number} {self.algo}"

    @property
    def interval_s(self):
        v = self.open.get("interval_ms")
        return v / 1000 if isinstance(v, (int, float)) and v > 0 else None

    @property
    def t_open(self):
        return float(self.open.get("time", 0.0))

    @property
    def t_end(self):
        """Unix time of the close, else of the last sample."""
        if self.close is not None and "time" in self.close:
            return float(self.close["time"])
        last = [s[-1]["time"] for s in self.samples.values() if s]
        return max(last) if last else self.t_open

    def last(self, field, side="dest"):
        """The field's final value: from the close record (dest), else the last sample."""
        if side == "dest" and self.close is not None and field in self.close:
            return self.close[field]
        s = self.samples[side]
        return s[-1].get(field, 0) if s else 0

    def acked(self):
        return self.last("bytes_acked")


class Trace:
    def __init__(self):
        self.pairs = []
        self.bad_lines = 0
        self.first_bad = None  # (line number, reason)


def _valid(rec):
    if not isinstance(rec, dict):
        raise ValueError("not a JSON object")
    event, pair = rec.get("event"), rec.get("pair")
    if not isinstance(event, str):
        raise ValueError("no event")
    if not isinstance(pair, int) or isinstance(pair, bool) or pair < 0:
        raise ValueError("no pair number")
    if event == "sample" and rec.get("side") not in ("dest", "client"):
        raise ValueError("a sample without side dest or client")
    return event, pair


def read_trace(source, wanted=None, fields=None):
    """The pairs of a trace (a file name or an iterable of lines) in order of open. A pair
    number opened again (a server restarted on the same file) starts a new run of keys "R:N".
    Lines that are not records are counted, not fatal. With wanted (a set of keys), only those
    pairs keep their samples; with fields, samples keep only those keys (a long trace holds far
    more than a chart needs)."""
    if isinstance(source, str):
        with open(source, encoding="utf-8", errors="replace") as f:
            return read_trace(f, wanted, fields)
    trace = Trace()
    current, run = {}, 1
    for n, line in enumerate(source, 1):
        if not line.strip():
            continue
        try:
            rec = json.loads(line)
            event, number = _valid(rec)
        except ValueError as e:
            trace.bad_lines += 1
            trace.first_bad = trace.first_bad or (n, str(e) or type(e).__name__)
            continue
        if event == "open":
            if number in current:
                run += 1
                current = {}
            current[number] = Pair(run, number, rec)
            trace.pairs.append(current[number])
            continue
        if number not in current:  # its open record was dropped or is in an older file
            current[number] = Pair(run, number)
            trace.pairs.append(current[number])
        pair = current[number]
        if event == "sample":
            if wanted is None or pair.key in wanted:
                keep = rec if fields is None else {k: rec[k] for k in fields if k in rec}
                pair.samples[rec["side"]].append(keep)
        elif event == "close":
            pair.close = rec
    return trace




def acked_points(pair, side="dest"):
    """(Unix time, bytes acknowledged) of a side, from 0 at the pair's open."""
    pts = [(pair.t_open, 0.0)] if pair.open else []
    pts += [(float(s["time"]), float(s.get("bytes_acked", 0))) for s in pair.samples[side]
            if isinstance(s.get("time"), (int, float))]
    return pts


def delivered_points(pair, side="dest"):
    """(Unix time, bytes delivered) of a side: the kernel's count of segments that reached the
    receiver, SACKed ones included, times the MSS. Unlike bytes_acked it does not jump when a
    loss is repaired and one cumulative ACK covers a window that was SACKed long before, so a
    rate from it stays physical. None where a sample lacks the count (older traces)."""
    samples = [s for s in pair.samples[side] if isinstance(s.get("time"), (int, float))]
    if not samples or not all(isinstance(s.get("delivered"), int) and s.get("mss")
                              for s in samples):
        return None
    pts = [(pair.t_open, 0.0)] if pair.open else []
    return pts + [(float(s["time"]), float(s["delivered"]) * s["mss"]) for s in samples]


def cumulative(points, t):
    """Linear interpolation of (time, bytes) points, constant beyond their ends."""
    if t <= points[0][0]:
        return points[0][1]
    for (ta, va), (tb, vb) in zip(points, points[1:]):
        if t <= tb:
            return va + (vb - va) * (t - ta) / (tb - ta) if tb > ta else vb
    return points[-1][1]


def same_state(a, b):
    """Whether two records show the same socket state: equal in every field of STATE_FIELDS
    that both hold, and they hold at least one."""
    common = [f for f in STATE_FIELDS if f in a and f in b]
    return bool(common) and all(a[f] == b[f] for f in common)


HELD_FIELDS = ("notsent_bytes", "in_flight", "lost")  # what held_nothing reads


def held_nothing(rec):
    """Whether a sample shows a socket that held no data (none in flight, none unsent): one
    that the trace, which samples by the kernel's state (it has notsent_bytes), may leave out
    of the intervals after it until its state moves."""
    return (isinstance(rec.get("notsent_bytes"), int) and rec["notsent_bytes"] == 0 and
            rec.get("in_flight") == 0 and not rec.get("lost"))


def gaps(samples, start, end, interval, final=None, whole=False):
    """The stretches of [start, end] longer than GAP_INTERVALS intervals with no sample in
    them: [(from, to, idle)]. A gap is idle (the socket's state is known all through it) when
    it is no longer than the trace's idle limit plus GAP_INTERVALS intervals and the records
    that bound it show the same state; or, where the trace lost no records of the pair (whole)
    and the sample before the gap held nothing, when its state moved in the gap's last
    interval only: the trace samples a socket in the first interval its state moves in. Else
    it is a hole. The open bounds a gap with no state (a hole); final, the close record where
    it holds the side's counters, bounds the last."""
    timed = sorted((float(s["time"]), s) for s in samples
                   if isinstance(s.get("time"), (int, float)) and start < s["time"] < end)
    edges = [(start, None)] + timed + [(end, final)]
    out = []
    for (a, ra), (b, rb) in zip(edges, edges[1:]):
        if b - a <= GAP_INTERVALS * interval:
            continue
        idle = (ra is not None and rb is not None and
                b - a <= IDLE_LIMIT_S + GAP_INTERVALS * interval and
                (same_state(ra, rb) or (whole and held_nothing(ra))))
        out.append((a, b, idle))
    return out


def holes(samples, start, end, interval, final=None, whole=False):
    """The gaps that are holes: [(from, to)], where nothing is known of the side."""
    return [(a, b) for a, b, idle in gaps(samples, start, end, interval, final, whole)
            if not idle]


def whole(pair):
    """Whether the trace holds every record of the pair: it closed with none dropped."""
    return pair.close is not None and pair.close.get("dropped") == 0


def side_gaps(pair, side, interval):
    """The gaps of one side of a pair over its life; the close record bounds the last gap of
    the outgoing side, whose final counters it holds. The client's side of a closed pair ends
    at its last sample, which the trace writes when that side ends (often before the other)."""
    end, final = pair.t_end, pair.close if side == "dest" else None
    times = [s["time"] for s in pair.samples[side] if isinstance(s.get("time"), (int, float))]
    if side != "dest" and pair.close is not None and times:
        end = min(end, max(times) + 2 * TIME_EPSILON)
    return gaps(pair.samples[side], pair.t_open, end, interval, final, whole(pair))


def held(points, idle_gaps, interval):
    """(time, value) points with the value before each idle gap held until the gap's last
    interval, in which its state moved: what a line or an interpolation across it shows."""
    starts = {round(a, 6): b for a, b, idle in idle_gaps if idle}
    out = []
    for k, (t, v) in enumerate(points):
        out.append((t, v))
        b = starts.get(round(t, 6))
        if b is not None and k + 1 < len(points) and points[k + 1][1] != v and \
                b - interval > t:
            out.append((b - interval, v))
    return out


def in_hole(hole_list, a, b):
    """Whether a hole lies within the stretch from a to b (two sample times): a line from a to
    b would cross it."""
    return any(ha < b - TIME_EPSILON and hb > a + TIME_EPSILON for ha, hb in hole_list)


def side_holes(pair, side, interval):
    """The holes of one side of a pair over its life (side_gaps)."""
    return [(a, b) for a, b, idle in side_gaps(pair, side, interval) if not idle]


def coverage(samples, start, end, interval, final=None, whole=False):
    """The share of the intervals of [start, end] that are covered: 1 minus the intervals lost
    in holes over all of them (an idle gap is covered); None for a life shorter than one
    interval."""
    life = end - start
    if life < interval:
        return None
    missing = sum(max(0, round((b - a) / interval) - 1)
                  for a, b in holes(samples, start, end, interval, final, whole))
    return max(0.0, 1 - missing / (life / interval))


def srtt_at(pair, t, side="dest"):
    """The srtt (s) of the last sample at or before t that has one (else the first); 0 when
    none has."""
    best = 0.0
    for s in pair.samples[side]:
        if not isinstance(s.get("time"), (int, float)) or not s.get("srtt_us"):
            continue
        if s["time"] > t and best:
            break
        best = s["srtt_us"] / 1e6
    return best


def rates(pair, bins, interval, side="dest", after_holes=False, windows=None):
    """Mbit/s of a pair at the end of each bin (Unix times): bytes delivered (else, in traces
    without the count, bytes acknowledged) over the window before it, the window being the
    larger of one interval and the srtt of the nearest sample (and of windows[k], where
    given: a window common to several flows), so that neither a jitter in the sampling times
    nor the cumulative ACK that ends a loss recovery lifts it above the path. None for a bin
    outside the pair's life or inside a hole in its samples; an idle gap (gaps) has its rate,
    nothing moved. With after_holes, a bin that ends where a hole ends (at the sample after
    it) has the mean over the hole."""
    pts = delivered_points(pair, side) or acked_points(pair, side)
    samples = pair.samples[side]
    if len(pts) < 2:
        return [None for _ in bins]
    srtts = [(float(s["time"]), s["srtt_us"] / 1e6) for s in samples
             if isinstance(s.get("time"), (int, float)) and s.get("srtt_us")]
    all_gaps = side_gaps(pair, side, interval)
    pts = held(pts, all_gaps, interval)
    gap_list = [(a, b) for a, b, idle in all_gaps if not idle]
    out = []
    k = 0
    for n, b in enumerate(bins):
        if b <= pair.t_open or b - interval >= pair.t_end:
            out.append(None)
            continue
        hole = next(((ga, gb) for ga, gb in gap_list if ga < b - interval / 2 < gb), None)
        if hole and not (after_holes and math.isclose(b, hole[1], abs_tol=1e-6)):
            out.append(None)
            continue
        while k + 1 < len(srtts) and srtts[k + 1][0] <= b:
            k += 1
        srtt = srtts[k][1] if srtts else 0.0
        window = max(interval, srtt, b - hole[0] if hole else 0.0,
                     windows[n] if windows else 0.0)
        if windows:  # a common window: before its open and after its end a flow sends nothing
            a, end = b - window, b
        else:
            a, end = max(b - window, pair.t_open), min(b, pair.t_end)
        if end - a <= 0 or (not hole and in_hole(gap_list, a, end)):
            out.append(None)  # a window that reaches back into a hole would average over it
            continue
        mbit = (cumulative(pts, end) - cumulative(pts, a)) * 8 / (end - a) / 1e6
        out.append(mbit if mbit >= 0 else None)  # a counter that went back is no rate
    return out


def common_rates(pairs, bins, interval, side="dest"):
    """Mbit/s of each of several flows at the end of each bin over one window common to all:
    at least two intervals (the flows' samples are offset in time), the largest srtt of the
    flows and SUM_WINDOW_MIN_S, so that their sum and their shares are over the same stretch
    of time and the bunching of each flow's ACKs does not add up above the path."""
    windows = [max(2 * interval, SUM_WINDOW_MIN_S,
                   max((srtt_at(p, b, side) for p in pairs), default=0.0)) for b in bins]
    return [rates(p, bins, interval, side, windows=windows) for p in pairs]


def total_rates(pairs, bins, interval, side="dest", per_flow=None):
    """Mbit/s of several flows together at the end of each bin, from common_rates (or the
    per_flow lists it gave); None where a flow that lived then has no rate (a hole)."""
    per_flow = per_flow or common_rates(pairs, bins, interval, side)
    out = []
    for k, b in enumerate(bins):
        live = [r[k] for r, p in zip(per_flow, pairs) if p.t_open < b and b - interval < p.t_end]
        out.append(None if not live or any(r is None for r in live) else sum(live))
    return out
