"""ccexp's sweeps: the [sweep] table, its grid and its errors, the experiment of each point,
and the figures a sweep charts from a point's runs."""
import textwrap
import unittest

import fixtures  # noqa: F401  (puts tools/ on the module path)

from ccexpkit import experiment, sweep  # noqa: E402


def parse(text):
    return experiment.parse_experiment(textwrap.dedent(text), "sweep.toml")


BUFFER_SWEEP = """\
    kind = "compete"
    repeat = 3
    [path]
    rate = "20mbit"
    rtt = "40ms"
    [sweep]
    buffer = ["0.5bdp", "1bdp", 100]
    rtt = ["20ms", "80ms"]
    """


class GridTest(unittest.TestCase):
    def test_the_grid_is_every_combination_the_first_field_slowest(self):
        exp = parse(BUFFER_SWEEP)
        grid = sweep.points(exp)
        self.assertEqual(grid, [{"buffer": b, "rtt": r} for b in ("0.5bdp", "1bdp", 100)
                                for r in ("20ms", "80ms")])
        self.assertIn("sweep: 6 points × 3 runs = 18 runs (at most 200)", exp.describe())

    def test_a_point_sets_its_values_and_its_buffer_follows_its_path(self):
        exp = parse(BUFFER_SWEEP)
        point = sweep.apply(exp, {"buffer": "0.5bdp", "rtt": "80ms"},
                                    experiment.SWEEP_FIELDS)
        # 20 Mbit/s × 80 ms = 200 kB = 133.3 packets of 1500 bytes; half of it.
        self.assertEqual((point.path.rtt_s, point.path.buffer_packets), (0.08, 67))
        self.assertEqual(point.sweep, [])
        self.assertEqual(point.name, "sweep (buffer 0.5bdp, rtt 80ms)")
        packets = sweep.apply(exp, {"buffer": 100, "rtt": "20ms"}, experiment.SWEEP_FIELDS)
        self.assertEqual((packets.path.buffer_bdp, packets.path.buffer_packets), (None, 100))
        self.assertEqual(exp.path.rtt_s, 0.04)  # the base experiment stays as it was

    def test_rate_loss_and_flow_count(self):
        exp = parse("""\
            kind = "compete"
            [sweep]
            rate = ["10mbit", "1gbit"]
            loss = [0, "0.5%"]
            count = [1, 4]
            """)
        point = sweep.apply(exp, {"rate": "1gbit", "loss": "0.5%", "count": 4},
                                    experiment.SWEEP_FIELDS)
        self.assertEqual(point.path.rate_bps, 1e9)
        self.assertEqual(point.path.loss_pct, 0.5)
        self.assertEqual([f.count for f in point.flows], [4, 4])
        self.assertEqual(len(point.instances()), 8)

    def test_folders_are_named_after_their_values(self):
        self.assertEqual(sweep.folder(3, {"buffer": "0.5bdp", "loss": 0.25}),
                         "p3-buffer-0.5bdp-loss-0.25")


class SweepErrorsTest(unittest.TestCase):
    """Each case: the [sweep] lines, then the line, field and a piece of the message."""

    CASES = [
        ("unknown field", 'kind = "compete"\n[sweep]\nbandwidth = [1]', 3, "sweep.bandwidth",
         "not a field that can be swept (these can: rate, rtt, loss, buffer, count)"),
        ("empty list", '[sweep]\nrate = []', 2, "sweep.rate", "empty list"),
        ("not a list", '[sweep]\nrate = "10mbit"', 2, "sweep.rate", "must be a list"),
        ("bad value", '[sweep]\nrtt = ["20ms",\n 40]', 3, "sweep.rtt[2]", "no unit"),
        ("twice", '[sweep]\nbuffer = ["1bdp", "1 bdp"]', 2, "sweep.buffer[2]", "twice"),
        ("count in solo", '[sweep]\ncount = [1, 2]', 2, "sweep.count", 'only for kind = "compete"'),
        ("not a table", 'sweep = [1]', 1, "sweep", "must be a table"),
        ("too many runs", 'repeat = 41\n[sweep]\nloss = [0, 1, 2, 3, 4]', 2, "sweep",
         "5 points × 41 runs each = 205 runs, more than the 200 that a sweep may have"),
    ]

    def test_each_error_names_its_field_and_line(self):
        for name, text, line, field, piece in self.CASES:
            with self.subTest(name):
                with self.assertRaises(experiment.ConfigError) as cm:
                    parse(text)
                problems = [(ln, f) for ln, f, _ in cm.exception.problems]
                self.assertIn((line, field), problems)
                self.assertIn(piece, str(cm.exception))

    def test_two_hundred_runs_are_allowed(self):
        exp = parse('repeat = 40\n[sweep]\nloss = [0, 1, 2, 3, 4]')
        self.assertEqual(len(sweep.points(exp)) * exp.repeat, 200)


if __name__ == "__main__":
    unittest.main()
