"""Tests of tools/ccplot: reading a trace, the throughput it derives, and the charts it writes."""
import contextlib
import io
import json
import math
import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

HERE = pathlib.Path(__file__).resolve().parent
CCPLOT = HERE.parents[1] / "tools" / "ccplot"
# make_trace beside this file; ccplot's code, ccexpkit.plot, in tools/.
sys.path[:0] = [str(HERE), str(CCPLOT.parent)]
import make_trace  # noqa: E402
from ccexpkit import plot as ccplot  # noqa: E402


def rec(**fields):
    return json.dumps(fields)


def sample(pair, side, t, acked, **more):
    return rec(event="sample", pair=pair, side=side, time=1765934000 + t, t=t, bytes_acked=acked,
               **more)


class ReadTrace(unittest.TestCase):
    def test_pairs_runs_sides_and_bad_lines(self):
        lines = [
            rec(event="open", pair=1, time=1765934000.0, algo="reno", mode="accept",
                kernel_lacks=[]),
            sample(1, "dest", 0.1, 1000, srtt_us=5000),
            sample(1, "client", 0.1, 10),
            "",
            '{"event":"sample","pair":1,"side":"dest","t":0.2',  # cut off
            rec(event="sample", pair=1, side="up", t=0.2),  # no such side
            rec(event="sample", pair="1", side="dest", t=0.2),  # pair not a number
            "[1, 2]",
            rec(event="close", pair=1, reason="client_closed"),
            rec(event="marker", pair=1),  # a newer writer's record: ignored
            rec(event="open", pair=2, time=1765934001.0, algo="bbr", mode="connect",
                kernel_lacks=["bbr_bw_bps"]),
            # The server restarted on the same file: pair 1 again, a new run.
            rec(event="open", pair=1, time=1765934100.0, algo="cubic", mode="accept"),
            sample(1, "dest", 0.1, 2000),
        ]
        trace = ccplot.read_trace(lines)
        self.assertEqual(trace.bad_lines, 4)
        self.assertEqual(trace.first_bad[0], 5)
        self.assertEqual([(p.key, p.algo, p.reason) for p in trace.pairs],
                         [("1", "reno", "client_closed"), ("2", "bbr", None),
                          ("2:1", "cubic", None)])
        first, bbr, again = trace.pairs
        self.assertEqual([len(first.samples["dest"]), len(first.samples["client"])], [1, 1])
        self.assertEqual(again.label, "run 2 pair 1 cubic")
        self.assertEqual(again.samples["dest"][0]["bytes_acked"], 2000)


class Throughput(unittest.TestCase):
    def test_growth_of_bytes_acked_over_at_least_an_interval_and_an_srtt(self):
        open_ = rec(event="open", pair=1, time=1765934000.0, algo="cubic", interval_ms=100)
        cases = [
            ("steady", [(0.1, 125000, 40), (0.2, 250000, 40), (0.3, 375000, 40)],
             [10.0, 10.0, 10.0]),
            # Two segments 0.6 ms apart: 38.6 Mbit/s between the samples, spread over the window.
            ("a sample just after another is no burst: the window is an interval",
             [(0.1, 125000, 40), (0.1006, 127896, 40)], [10.0, 10.2]),
            ("an srtt longer than the interval widens the window",
             [(0.1, 0, 200), (0.2, 250000, 200)], [0.0, 10.0]),
            ("after three intervals without a sample: the mean over the hole",
             [(0.1, 125000, 40), (0.2, 250000, 40), (0.5, 1000000, 40), (0.6, 1125000, 40)],
             [10.0, 10.0, 20.0, 10.0]),
            ("a counter that went back is no rate",
             [(0.1, 125000, 40), (0.2, 100, 40), (0.3, 125100, 40)], [10.0, None, 10.0]),
        ]
        for name, points, expected in cases:
            trace = ccplot.read_trace([open_] + [sample(1, "dest", t, b, srtt_us=rtt * 1000)
                                                 for t, b, rtt in points])
            got = [None if v is None else round(v, 1)
                   for _, v in ccplot.throughput(trace.pairs[0], "dest")]
            self.assertEqual(got, expected, name)

    def test_series_leave_out_zeros_that_mean_nothing_and_break_at_gaps(self):
        trace = ccplot.read_trace([
            rec(event="open", pair=1, time=1765934000.0, algo="bbr", mode="accept",
                interval_ms=50, kernel_lacks=["bbr_bw_bps"]),
            sample(1, "dest", 0.1, 125000, cwnd=10, srtt_us=0, pacing_rate_bps=0, bbr_bw_bps=0),
            sample(1, "dest", 0.15, 187500, cwnd=15, srtt_us=20000, pacing_rate_bps=0,
                   bbr_bw_bps=0),
            sample(1, "dest", 0.2, 250000, cwnd=20, srtt_us=30000, pacing_rate_bps=8000000,
                   bbr_bw_bps=0),
            # Nothing sent for four intervals, then a counter that went back: no rate for it.
            sample(1, "dest", 0.4, 10, cwnd=30, srtt_us=40000, pacing_rate_bps=0, bbr_bw_bps=0),
            sample(1, "dest", 0.45, 62510, cwnd=30, srtt_us=40000, pacing_rate_bps=0,
                   bbr_bw_bps=0),
        ])
        s = ccplot.series(trace.pairs[0], "dest", 1765933999.0)
        nan = "gap"
        rounded = {k: ([round(x, 6) for x in xs],
                       [nan if math.isnan(y) else round(y, 4) for y in ys])
                   for k, (xs, ys) in s.items()}
        self.assertEqual(rounded["cwnd"], ([1.1, 1.15, 1.2, 1.4, 1.4, 1.45],
                                           [10.0, 15.0, 20.0, nan, 30.0, 30.0]))
        self.assertEqual(rounded["srtt"], ([1.15, 1.2, 1.4, 1.4, 1.45],
                                           [20.0, 30.0, nan, 40.0, 40.0]))
        self.assertEqual(rounded["pacing"], ([1.2], [8.0]))
        self.assertEqual(rounded["bbr_bw"], ([], []))
        # A rate at each sample, over the interval before it (the first over the two since the
        # open); none for the counter that went back, and a break for the hole before it.
        self.assertEqual(rounded["throughput"], ([1.1, 1.15, 1.2, 1.45, 1.45],
                                                 [10.0, 10.0, 10.0, nan, 10.0]))
        self.assertEqual(ccplot.isolated(*s["pacing"]), [(s["pacing"][0][0], 8.0)])
        self.assertEqual(ccplot.isolated(*s["cwnd"]), [])


    def test_an_idle_gap_is_drawn_flat_and_a_hole_is_a_break(self):
        def state(t, acked, cwnd):
            return sample(1, "dest", t, acked, bytes_sent=acked, bytes_received=0, retrans=0,
                          ca_state=0, cwnd=cwnd, srtt_us=40000)
        trace = ccplot.read_trace([
            rec(event="open", pair=1, time=1765934000.0, algo="reno", interval_ms=100),
            state(0.1, 125000, 10), state(0.2, 250000, 10),
            # Nothing moved for 0.8 s: the trace left the socket out; it was idle.
            state(1.0, 250000, 10), state(1.1, 375000, 12),
            # The counters moved over 0.6 s without a sample: a hole.
            state(1.7, 1125000, 20), state(1.8, 1250000, 20),
        ], fields=ccplot.DRAWN_FIELDS)
        s = ccplot.series(trace.pairs[0], "dest", 1765934000.0)
        breaks = {k: [round(xs[i], 3) for i, y in enumerate(ys) if math.isnan(y)]
                  for k, (xs, ys) in s.items() if k in ("throughput", "cwnd", "srtt")}
        self.assertEqual(breaks, {"throughput": [1.7], "cwnd": [1.7], "srtt": [1.7]})
        rates = {round(x, 3): y for x, y in zip(*s["throughput"])}
        self.assertEqual(round(rates[1.0], 3), 0.0)  # over the idle gap: known to be nothing
        self.assertEqual(round(rates[1.1], 3), 10.0)

    def test_a_state_that_moved_in_an_idle_gaps_last_interval_is_drawn_as_a_step(self):
        # A socket that held nothing, left out by the trace until its cwnd moved (in the last
        # interval before 1.0 s); the pair closed with no record dropped.
        def state(t, cwnd):
            return sample(1, "dest", t, 250000, bytes_sent=250000, bytes_received=0,
                          retrans=0, ca_state=0, cwnd=cwnd, srtt_us=40000, notsent_bytes=0,
                          in_flight=0, lost=0)
        lines = [rec(event="open", pair=1, time=1765934000.0, algo="reno", interval_ms=100),
                 state(0.1, 10), state(0.2, 10), state(1.0, 20), state(1.1, 20)]
        for dropped, xs in ((0, [0.1, 0.2, 0.9, 1.0, 1.1]), (2, [0.1, 0.2, 1.0, 1.0, 1.1])):
            closed = lines + [rec(event="close", pair=1, time=1765934001.1, dropped=dropped)]
            trace = ccplot.read_trace(closed, fields=ccplot.DRAWN_FIELDS)
            got_x, got_y = ccplot.series(trace.pairs[0], "dest", 1765934000.0)["cwnd"]
            self.assertEqual([round(x, 3) for x in got_x], xs, dropped)
            if dropped:  # records lost: a hole, not a step
                self.assertTrue(math.isnan(got_y[2]))
            else:
                self.assertEqual(got_y, [10, 10, 10, 20, 20])


class Colours(unittest.TestCase):
    def test_every_named_algorithm_has_a_colour_of_its_own(self):
        colours = list(ccplot.ALGORITHM_COLOURS.values())
        self.assertEqual(len(colours), len(set(colours)))
        self.assertTrue(set(ccplot.SPARE_COLOURS).isdisjoint(colours))
        for name in ("reno", "cubic", "bbr", "yeah", "default"):
            self.assertIn(name, ccplot.ALGORITHM_COLOURS)


class Charts(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.trace = os.path.join(self.dir.name, "three.jsonl")
        make_trace.write(self.trace, make_trace.simulate(
            ["reno", "cubic", "bbr"], seconds=3, interval_s=0.1, stagger=0.5, seed=1,
            buffer_bdps=2, link_mbps=20))

    def tearDown(self):
        self.dir.cleanup()

    def run_ccplot(self, *args):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            try:
                code = ccplot.main(list(args))
            except SystemExit as e:  # argparse
                code = e.code
        return code, out.getvalue(), err.getvalue()

    def test_writes_png_and_svg_for_the_chosen_pairs(self):
        prefix = os.path.join(self.dir.name, "chart")
        code, out, err = self.run_ccplot(self.trace, "--out", prefix, "--pair", "1", "3")
        self.assertEqual(code, 0, err)
        self.assertEqual(out.split(), [prefix + ".png", prefix + ".svg"])
        with open(prefix + ".png", "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        with open(prefix + ".svg") as f:
            svg = f.read()
        # The legend names the chosen pairs only.
        self.assertIn("pair 1 reno", svg)
        self.assertIn("pair 3 bbr", svg)
        self.assertNotIn("pair 2 cubic", svg)
        self.assertIn("three.jsonl (dest side)", svg)

    def test_default_prefix_is_the_trace_without_its_extension(self):
        code, out, err = self.run_ccplot(self.trace, "--side", "client")
        self.assertEqual(code, 0, err)
        self.assertTrue(os.path.getsize(os.path.join(self.dir.name, "three.png")) > 0)

    def test_errors(self):
        with open(self.trace, "a") as f:
            f.write("not json\n")
        cases = [
            ((os.path.join(self.dir.name, "absent.jsonl"),), 1, "cannot read"),
            ((self.trace, "--pair", "9"), 1, "no pair 9"),
            ((self.trace, "--side", "up"), 1, "invalid choice"),
        ]
        for args, code, message in cases:
            got, _, err = self.run_ccplot(*args)
            self.assertEqual(got, code, args)
            self.assertIn(message, err, args)
        # The bad line is reported, and the rest is drawn.
        got, _, err = self.run_ccplot(self.trace, "--out", os.path.join(self.dir.name, "x"))
        self.assertEqual(got, 0, err)
        self.assertIn("1 line of", err)

    def test_nothing_to_draw(self):
        empty = os.path.join(self.dir.name, "empty.jsonl")
        with open(empty, "w") as f:
            f.write(rec(event="open", pair=1, algo="reno", mode="accept") + "\n")
        code, _, err = self.run_ccplot(empty)
        self.assertEqual(code, 2)
        self.assertIn("no dest samples", err)

    def test_runs_as_a_command(self):
        prefix = os.path.join(self.dir.name, "cmd")
        run = subprocess.run([str(CCPLOT), self.trace, "--out", prefix], capture_output=True,
                             text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(os.path.exists(prefix + ".png"))


if __name__ == "__main__":
    unittest.main()
