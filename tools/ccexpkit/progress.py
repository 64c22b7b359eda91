"""ccexp's live line: the experiment, run i of N, the arm or flows, the flow time against its
duration and the time left. A terminal gets one line updated in place, a pipe or file a line
every few seconds; log lines go above it."""
import sys
import threading
import time

TTY_PERIOD_S = 0.5
PIPE_PERIOD_S = 5.0
# What a unit (a solo arm, a compete run) costs beyond its flow time before one has ended:
# the link, the relay and the servers started and stopped, the pause between runs.
SETUP_GUESS_S = 4.0


def format_left(seconds):
    seconds = max(0, round(seconds))
    if seconds < 60:
        return f"{seconds} s"
    if seconds < 3600:
        return f"{seconds // 60} min {seconds % 60:02d} s"
    return f"{seconds // 3600} h {seconds // 60 % 60:02d} min"


class Progress:
    """plan: the flow time of every unit that will run, in order. begin() each unit with its
    text, flows() once its flows run, then done(); log() for lines that stay."""

    def __init__(self, name, plan, quiet=False, stream=None, out=None):
        self.name, self.plan = name, list(plan)
        self.stream = stream or sys.stderr
        self.out = out or sys.stdout
        self.tty = self.stream.isatty()
        self.quiet = quiet
        self.index = -1  # the unit running
        self.text = "setting up"
        self.unit_started = self.flows_started = None
        self.flow_s = 0.0
        self.overheads = []  # seconds beyond its flow time of every finished unit
        self.unit_began = None
        self.lock = threading.Lock()
        self.shown = False
        self.stop_event = threading.Event()
        self.thread = None

    def start(self):
        if not self.quiet:
            self.thread = threading.Thread(target=self._loop, daemon=True)
            self.thread.start()

    def stop(self):
        if self.thread:
            self.stop_event.set()
            self.thread.join()
            self.thread = None
        with self.lock:
            self._clear()

    def begin(self, text):
        with self.lock:
            # From one unit's start to the next: its flows, its setting-up and whatever ran
            # between (a sweep's next point is set up there).
            if self.unit_began is not None and self.index < len(self.plan):
                spent = time.monotonic() - self.unit_began
                self.overheads.append(max(0.0, spent - self.plan[self.index]))
            self.unit_began = time.monotonic()
            self.index += 1
            self.text = text
            self.unit_started, self.flows_started = time.monotonic(), None
            self.flow_s = self.plan[self.index] if self.index < len(self.plan) else 0.0

    def flows(self, seconds=None):
        with self.lock:
            self.flows_started = time.monotonic()
            if seconds is not None:
                self.flow_s = seconds

    def done(self):
        with self.lock:
            self.unit_started = self.flows_started = None

    def log(self, message):
        with self.lock:
            self._clear()
            print(message, file=self.out, flush=True)
            if self.tty and self.thread:
                self._draw()

    def left_s(self):
        """The flow time still to run plus each unit's setting-up, as measured so far."""
        per_unit = (sum(self.overheads) / len(self.overheads) if self.overheads
                    else SETUP_GUESS_S)
        later = self.plan[self.index + 1:] if self.index >= 0 else self.plan
        left = sum(later) + per_unit * len(later)
        if self.unit_started is not None:
            ran = time.monotonic() - (self.flows_started or time.monotonic())
            left += max(0.0, self.flow_s - ran)
            if self.flows_started is None:
                left += per_unit
        return left

    def line(self):
        parts = [f"ccexp: {self.name}", self.text]
        if self.flows_started is not None:
            ran = time.monotonic() - self.flows_started
            parts.append(f"flow {min(ran, self.flow_s):.0f} s of {self.flow_s:.0f} s")
        elif self.unit_started is not None:
            parts.append("setting up")
        parts.append(f"about {format_left(self.left_s())} left")
        return " | ".join(parts)

    def _loop(self):
        period = TTY_PERIOD_S if self.tty else PIPE_PERIOD_S
        while not self.stop_event.wait(period):
            with self.lock:
                self._draw()

    def _draw(self):
        text = self.line()
        if self.tty:
            self.stream.write("\r" + text + "\x1b[K")
            self.shown = True
        else:
            self.stream.write(text + "\n")
        self.stream.flush()

    def _clear(self):
        if self.shown:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.shown = False
