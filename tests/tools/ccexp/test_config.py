"""ccexp's experiment files: the defaults, the units, and every error with its field and line."""
import contextlib
import io
import os
import re
import tempfile
import textwrap
import unittest
from unittest import mock

import fixtures  # puts tools/ on the module path

from ccexpkit import cli, experiment, keylines, lab, links, prereqs, units  # noqa: E402


def parse(text):
    return experiment.parse_experiment(textwrap.dedent(text), "exp.toml")


class DefaultsTest(unittest.TestCase):
    def test_an_empty_file_is_a_solo_run_of_three_algorithms_on_the_goal_path(self):
        exp = parse("")
        self.assertEqual(exp.kind, "solo")
        self.assertEqual(exp.repeat, 1)
        self.assertEqual(exp.interval_ms, 100)
        self.assertEqual([f.algorithm for f in exp.flows], ["reno", "cubic", "bbr"])
        self.assertTrue(all(f.duration_s == 10 and f.bytes is None for f in exp.flows))
        p = exp.path
        self.assertEqual((p.rate_bps, p.rtt_s, p.loss_pct, p.mtu), (20e6, 0.040, 0.0, 1500))
        # One BDP of 20 Mbit/s x 40 ms is 100 kB: 66.7 packets of 1500 bytes.
        self.assertEqual(p.buffer_packets, 67)

    def test_compete_defaults_to_cubic_against_bbr_starting_together(self):
        exp = parse('kind = "compete"')
        self.assertEqual([(f.algorithm, f.start_s, f.count) for f in exp.flows],
                         [("cubic", 0.0, 1), ("bbr", 0.0, 1)])
        self.assertEqual(exp.settle_s, 2.0)
        self.assertEqual(exp.arms, ("relayed",))
        self.assertEqual(parse('kind = "compete"\narms = ["native", "relayed"]').arms,
                         ("native", "relayed"))

    def test_a_flow_takes_the_defaults_of_what_it_does_not_say(self):
        exp = parse("""
            kind = "compete"
            [[flow]]
            [[flow]]
            algorithm = "reno"
            """)
        self.assertEqual([f.algorithm for f in exp.flows], ["cubic", "reno"])
        self.assertEqual(exp.flows[0].duration_s, 10.0)


def rate_cases():
    """(text, bit/s or None for refused) of the table that cclink's test reads too."""
    with open(os.path.join(fixtures.HERE, "..", "rate_cases.txt"), encoding="utf-8") as f:
        lines = [ln.rstrip("\n") for ln in f if ln.strip() and not ln.startswith("#")]
    cases = []
    for line in lines:
        m = re.fullmatch(r'"(.*)"\s+(\d+|refused)', line)
        assert m, f"not a case: {line!r}"
        cases.append((m.group(1), None if m.group(2) == "refused" else int(m.group(2))))
    return cases


class RatesTest(unittest.TestCase):
    def test_the_units_and_words_that_cclink_takes_too(self):
        cases = rate_cases()
        self.assertGreater(len(cases), 1)
        for text, bps in cases:
            with self.subTest(text=text):
                if bps is None:
                    with self.assertRaises(units.FieldError):
                        units.parse_rate(text)
                else:
                    self.assertEqual(round(units.parse_rate(text)), bps)

    def test_the_rates_ccexp_hands_cclink_read_back_as_they_were(self):
        for bps in (10e3, 123456.0, 1.5e6, 20e6, 2.5e9, 10e9):
            with self.subTest(bps=bps):
                self.assertEqual(units.parse_rate(units.format_rate(bps)), bps)

    def test_cclink_and_tc_get_rates_in_bits_never_in_tcs_bytes(self):
        class Stop(Exception):
            pass

        class FakeLab:  # records the commands instead of running them
            a, b, work = "cc-a", "cc-b", "/nonexistent"

            def __init__(self):
                self.commands = []

            def ns(self, ns, argv, check=True):
                self.commands.append(argv)

            def spawn(self, ns, argv, **kw):
                self.commands.append(argv)
                raise Stop

        for rate in ("20mbit", "1.5gbit", "123457bit", "100kibit"):
            with self.subTest(rate=rate):
                path = parse(f'[path]\nrate = "{rate}"').path
                fake = FakeLab()
                with self.assertRaises(Stop):
                    links.Cclink(fake, path, "cclink", 1).start()
                links.Netem(fake, path).setup()
                given = [argv[argv.index(key) + 1] for argv in fake.commands
                         for key in ("--rate", "rate") if key in argv]
                self.assertEqual(len(given), 3)  # cclink's, and tbf's on each veth end
                for text in given:
                    self.assertRegex(text.lower(), r"^[0-9.]+[kmg]?bit$")
                    self.assertEqual(units.parse_rate(text), path.rate_bps)


class UnitsTest(unittest.TestCase):
    def test_values_and_their_units(self):
        cases = [  # (path table, field, expected)
            ('rate = "1.5gbit"', "rate_bps", 1.5e9),
            ('rate = "500kbit"', "rate_bps", 500e3),
            ("rate = 20000000", "rate_bps", 20e6),
            ('rate = "20MBit"', "rate_bps", 20e6),
            ('rtt = "100ms"', "rtt_s", 0.1),
            ('delay = "20ms"', "rtt_s", 0.04),  # one way
            ('delay = "500us"', "rtt_s", 0.001),
            ('rtt = "1s"', "rtt_s", 1.0),
            ("loss = 0.5", "loss_pct", 0.5),
            ('loss = "2%"', "loss_pct", 2.0),
            ("buffer = 100", "buffer_packets", 100),
            ("mtu = 9000", "mtu", 9000),
        ]
        for line, attr, want in cases:
            with self.subTest(line):
                self.assertAlmostEqual(getattr(parse(f"[path]\n{line}").path, attr), want)

    def test_a_buffer_in_bdp_follows_the_path(self):
        p = parse('[path]\nrate = "100mbit"\nrtt = "12ms"\nbuffer = "0.5bdp"').path
        self.assertEqual(p.buffer_packets, 50)  # 100 packets of 1500 bytes per BDP
        self.assertEqual(parse('[path]\nrate = "1mbit"\nrtt = "1ms"\nbuffer = "0.1bdp"')
                         .path.buffer_packets, 1)  # never less than one packet

    def test_bytes_and_times_of_flows(self):
        exp = parse("""
            kind = "compete"
            interval = "50ms"
            settle = "500ms"
            [[flow]]
            bytes = "10MB"
            start = "1.5s"
            [[flow]]
            bytes = "2MiB"
            count = 3
            [[flow]]
            bytes = 1000
            """)
        self.assertEqual([f.bytes for f in exp.flows], [10**7, 2 * 2**20, 1000])
        self.assertEqual([f.duration_s for f in exp.flows], [None] * 3)
        self.assertEqual((exp.flows[0].start_s, exp.interval_ms, exp.settle_s), (1.5, 50, 0.5))
        self.assertEqual([label for _, label, _ in exp.instances()],
                         ["1 cubic", "2 cubic", "3 cubic", "4 cubic", "5 cubic"])


class ErrorsTest(unittest.TestCase):
    """Each case: the text, then the line, field and a piece of the message of its error."""

    CASES = [
        ("syntax", 'kind = "solo"\nrepeat = = 2', 2, "syntax", "Invalid value"),
        ("unknown top key", "\nreapeat = 2", 2, "reapeat", 'did you mean "repeat"'),
        ("unknown path key", '[path]\nrate = "1mbit"\nbandwidth = 3', 3, "path.bandwidth",
         "unknown key"),
        ("unknown flow key", '[[flow]]\n[[flow]]\nalgo = "bbr"', 3, "flow[2].algo",
         'did you mean "algorithm"'),
        ("kind", 'kind = "duel"', 1, "kind", "not one of solo, compete"),
        ("kind type", "kind = 3", 1, "kind", "must be a string"),
        ("repeat type", 'repeat = "3"', 1, "repeat", "whole number"),
        ("repeat bool", "repeat = true", 1, "repeat", "whole number"),
        ("repeat range", "repeat = 0", 1, "repeat", "out of range (1 to 100)"),
        ("interval range", 'interval = "5ms"', 1, "interval", "out of range"),
        ("interval fraction", 'interval = "10500us"', 1, "interval", "whole number of millisec"),
        ("settle unit", 'settle = "2"', 1, "settle", "no unit"),
        ("arms unknown", 'kind = "compete"\narms = ["relay"]', 2, "arms", '"relayed" and "native"'),
        ("arms twice", 'kind = "compete"\narms = ["native", "native"]', 2, "arms",
         "each at most once"),
        ("arms empty", 'kind = "compete"\narms = []', 2, "arms", "must be a list"),
        ("arms in solo", 'arms = ["native"]', 1, "arms", "solo runs both arms"),
        ("name type", "name = 1", 1, "name", "must be a string"),
        ("path type", 'path = "fast"', 1, "path", "must be a table"),
        ("rate unit", '[path]\nrate = "20mb"', 2, "path.rate", 'unknown unit "mb"'),
        ("tc's byte unit", '[path]\nrate = "20mbps"', 2, "path.rate",
         '"20mbps": write 20mbit (tc\'s bps means bytes per second: 20mbps would be 160mbit)'),
        ("rate type", "[path]\nrate = true", 2, "path.rate", "must be a rate"),
        ("rate text", '[path]\nrate = "fast"', 2, "path.rate", "not a rate"),
        ("rate range", '[path]\nrate = "20gbit"', 2, "path.rate", "out of range"),
        ("rate float", "[path]\nrate = 2.5", 2, "path.rate", "must be a rate"),
        ("rtt bare number", "[path]\nrtt = 40", 2, "path.rtt", 'no unit: write e.g. "40ms"'),
        ("rtt unit", '[path]\nrtt = "40 min"', 2, "path.rtt", 'unknown unit "min"'),
        ("delay range", '[path]\ndelay = "6s"', 2, "path.delay", "out of range"),
        ("rtt and delay", '[path]\nrtt = "40ms"\ndelay = "20ms"', 3, "path.delay", "not both"),
        ("loss range", "[path]\nloss = 100", 2, "path.loss", "out of range"),
        ("loss negative", "[path]\nloss = -1", 2, "path.loss", "out of range"),
        ("loss text", '[path]\nloss = "lots"', 2, "path.loss", "not a percentage"),
        ("buffer zero", "[path]\nbuffer = 0", 2, "path.buffer", "out of range"),
        ("buffer unit", '[path]\nbuffer = "100kb"', 2, "path.buffer", "not a buffer"),
        ("buffer bdp range", '[path]\nbuffer = "0bdp"', 2, "path.buffer", "out of range"),
        ("buffer too big", '[path]\nrate = "10gbit"\nrtt = "10s"\nbuffer = "100bdp"', 4,
         "path.buffer", "more than 100000"),
        ("mtu range", "[path]\nmtu = 100", 2, "path.mtu", "out of range"),
        ("flow not tables", 'flow = ["cubic"]', 1, "flow", "array of tables"),
        ("flow empty", "flow = []", 1, "flow", "names no flow"),
        ("algorithm name", '[[flow]]\nalgorithm = "TCP Cubic"', 2, "flow[1].algorithm",
         "not an algorithm name"),
        ("algorithm type", "[[flow]]\nalgorithm = 1", 2, "flow[1].algorithm", "must be a string"),
        ("duration and bytes", 'kind = "compete"\n[[flow]]\ncount = 2\nduration = "1s"\n'
                               'bytes = 10', 5, "flow[1].bytes", "not both"),
        ("duration zero", '[[flow]]\nduration = "0s"', 2, "flow[1].duration", "more than 0s"),
        ("bytes unit", 'kind = "compete"\n[[flow]]\ncount = 2\nbytes = "10 MBit"', 4,
         "flow[1].bytes", 'unknown unit "MBit"'),
        ("bytes zero", 'kind = "compete"\n[[flow]]\ncount = 2\nbytes = 0', 4, "flow[1].bytes",
         "out of range"),
        ("count range", 'kind = "compete"\n[[flow]]\ncount = 33', 3, "flow[1].count",
         "out of range"),
        ("too many flows", 'kind = "compete"\n[[flow]]\ncount = 32\n[[flow]]\ncount = 32\n'
                           '[[flow]]', 2, "flow", "more than 64 flows"),
        ("start in solo", '[[flow]]\nstart = "1s"', 2, "flow[1].start", 'only for kind = '),
        ("count in solo", '[[flow]]\ncount = 2', 2, "flow[1].count", "only for kind = "),
        ("bytes in solo", '[[flow]]\nbytes = "1MB"', 2, "flow[1].bytes", "runs for a duration"),
        ("one competitor", 'kind = "compete"\n\n[[flow]]\nalgorithm = "bbr"', 3, "flow",
         "at least two flows"),
        # Where the keys are written other ways than one per line.
        ("inline flows", 'kind = "compete"\nflow = [\n  {algorithm = "reno"},\n'
                         '  {algorithm = "cubic", start = "1"},\n]', 4, "flow[2].start",
         "no unit"),
        ("dotted key", 'path.rate = "1mbit"\npath.loss = 101', 2, "path.loss", "out of range"),
        ("inline path", 'name = """\ntwo\nlines"""\npath = { rate = "1mbit", mtu = 1 }', 4,
         "path.mtu", "out of range"),
        ("quoted key", '[path]\n"rate" = "x"', 2, "path.rate", "not a rate"),
        ("after a comment", '# rate = "x"\n[path] # the link\n\nrate = "x" # slow', 4,
         "path.rate", "not a rate"),
    ]

    def test_every_error_names_its_field_and_line(self):
        for name, text, line, field, fragment in self.CASES:
            with self.subTest(name):
                with self.assertRaises(experiment.ConfigError) as cm:
                    experiment.parse_experiment(text, "exp.toml")
                self.assertEqual(len(cm.exception.problems), 1, str(cm.exception))
                got_line, got_field, msg = cm.exception.problems[0]
                self.assertEqual((got_line, got_field), (line, field), str(cm.exception))
                self.assertIn(fragment, msg)
                self.assertTrue(str(cm.exception).startswith(f"exp.toml:{line}: {field}: "))

    def test_all_errors_are_told_at_once_in_line_order(self):
        with self.assertRaises(experiment.ConfigError) as cm:
            parse("""
                [[flow]]
                algorithm = "X"
                [path]
                rate = "x"
                kind = "y"
                """)
        self.assertEqual([(line, field) for line, field, _ in cm.exception.problems],
                         [(3, "flow[1].algorithm"), (5, "path.rate"), (6, "path.kind")])

    def test_a_file_that_is_not_utf8_is_refused_with_its_line(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "bad.toml")
            with open(path, "wb") as f:
                f.write(b'kind = "solo"\nname = "\xff"\n')
            with self.assertRaises(experiment.ConfigError) as cm:
                experiment.load_experiment(path)
            self.assertEqual(cm.exception.problems[0][:2], (2, "file"))


class CommandLineTest(unittest.TestCase):
    """Exit codes and messages of the commands that need no network."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.file = os.path.join(self.dir.name, "exp.toml")
        with open(self.file, "w") as f:
            f.write('[[flow]]\nalgorithm = "nosuchalgo"\n')

    def tearDown(self):
        self.dir.cleanup()

    def test_check_refuses_an_algorithm_the_kernel_lacks_as_run_does(self):
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            code = cli.main(["check", self.file])
        self.assertEqual(code, 2)
        self.assertIn(f'{self.file}:2: flow[1].algorithm: this kernel does not offer '
                      '"nosuchalgo"', err.getvalue())

    def test_without_modprobe_the_message_says_what_to_install(self):
        with mock.patch.object(prereqs, "which", return_value=None):
            with self.assertRaises(experiment.ConfigError) as cm:
                lab.check_algorithms(experiment.load_experiment(self.file))
        self.assertIn("no modprobe to load it: apt-get install kmod", str(cm.exception))

    def test_a_result_folder_that_is_not_empty_is_a_bad_argument(self):
        with open(os.path.join(self.dir.name, "taken"), "w"):
            pass
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            code = cli.main(["run", self.file, "--out", self.dir.name])
        self.assertEqual(code, 2)
        self.assertIn("is not an empty folder", err.getvalue())


class KeyLinesTest(unittest.TestCase):
    def test_arrays_of_tables_nested_tables_and_strings_that_look_like_keys(self):
        text = textwrap.dedent('''\
            name = "a = b [x]"
            note = \'\'\'
            [path]
            rate = 1\'\'\'
            [[flow]]
            algorithm = "reno"
            [[flow]]
            [flow.extra]
            x = 1
            [[flow]]
            y = { "a.b" = 1, c = [1, {d = 2}] }
            ''')
        lines = keylines.key_lines(text)
        self.assertEqual(lines[("name",)], 1)
        self.assertNotIn(("path",), lines)
        self.assertEqual(lines[("flow", 0)], 5)
        self.assertEqual(lines[("flow", 0, "algorithm")], 6)
        self.assertEqual(lines[("flow", 1, "extra", "x")], 9)
        self.assertEqual(lines[("flow", 2, "y", "a.b")], 11)
        self.assertEqual(lines[("flow", 2, "y", "c", 1, "d")], 11)


if __name__ == "__main__":
    unittest.main()
