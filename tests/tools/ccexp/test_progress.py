"""ccexp's live line: what it says, the time left as the runs go, and how it is written to a
terminal (in place) and to a pipe (whole lines)."""
import io
import unittest
from unittest import mock

import fixtures  # noqa: F401  (puts tools/ on the module path)
from ccexpkit import progress  # noqa: E402


class Clock:
    def __init__(self):
        self.now = 1000.0

    def __call__(self):
        return self.now


class Terminal(io.StringIO):
    def isatty(self):
        return True


class ProgressTest(unittest.TestCase):
    def setUp(self):
        self.clock = Clock()
        patcher = mock.patch.object(progress.time, "monotonic", self.clock)
        patcher.start()
        self.addCleanup(patcher.stop)

    def test_the_line_and_the_time_left_as_units_run(self):
        p = progress.Progress("exp", [10, 10, 20], stream=io.StringIO(), out=io.StringIO())
        # Before anything ran: the flow times plus a guess of each unit's setting-up.
        self.assertAlmostEqual(p.left_s(), 40 + 3 * progress.SETUP_GUESS_S)
        p.begin("run 1 of 3: reno relayed")
        self.clock.now += 2
        p.flows(10)
        self.clock.now += 3
        self.assertEqual(p.line(), "ccexp: exp | run 1 of 3: reno relayed | flow 3 s of 10 s | "
                                   f"about {7 + 30 + 2 * progress.SETUP_GUESS_S:.0f} s left")
        self.clock.now += 7
        p.done()
        self.clock.now += 3  # the first unit took 15 s for 10 s of flow: 5 s beyond
        p.begin("run 2 of 3: reno native")
        self.assertEqual(p.left_s(), 10 + 5 + 20 + 5)
        self.assertIn("setting up", p.line())

    def test_a_terminal_gets_the_line_in_place_a_pipe_gets_lines(self):
        for stream, drawn in ((Terminal(), "\rccexp: exp | x | setting up"), (io.StringIO(), "")):
            with self.subTest(tty=stream.isatty()):
                out = io.StringIO()
                p = progress.Progress("exp", [5], stream=stream, out=out)
                p.thread = True  # as if started, without the drawing thread
                p.begin("x")
                p._draw()
                p.log("ccexp: a note")
                self.assertEqual(out.getvalue(), "ccexp: a note\n")
                text = stream.getvalue()
                if drawn:  # cleared for the note, then drawn again below it
                    self.assertTrue(text.startswith(drawn), text)
                    self.assertEqual(text.count("\r\x1b[K"), 1)
                    self.assertTrue(text.rstrip("\x1b[K").endswith("left"))
                else:
                    self.assertEqual(text.count("\n"), 1)
                    self.assertNotIn("\r", text)

    def test_quiet_draws_nothing(self):
        stream = Terminal()
        p = progress.Progress("exp", [5], quiet=True, stream=stream, out=io.StringIO())
        p.start()
        p.begin("x")
        p.log("note")
        p.stop()
        self.assertEqual(stream.getvalue(), "")


if __name__ == "__main__":
    unittest.main()
