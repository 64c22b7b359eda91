"""The experiment file: its model (Path, Flow, Experiment), its parser with every error at its
field and line, and what a [sweep] may vary (docs/EXPERIMENTS.md)."""
import dataclasses
import difflib
import os
import re
import tomllib

from . import sweep
from .keylines import key_lines
from .units import (NUMBER, FieldError, format_bytes, format_time, parse_algorithm, parse_bytes,
                    parse_choice, parse_int, parse_loss, parse_name, parse_rate, parse_time,
                    type_name)

MAX_ONE_WAY_DELAY_S = 5.0
MAX_REPEAT = 100
MAX_COUNT = 32
MAX_FLOWS = 64
MIN_MTU, MAX_MTU = 576, 9000
MAX_BUFFER_PACKETS = 100000
MIN_INTERVAL_MS, MAX_INTERVAL_MS = 10, 10000
MAX_FLOW_SECONDS = 3600.0

KINDS = ("solo", "compete")
DEFAULT_FLOWS = {"solo": ("reno", "cubic", "bbr"), "compete": ("cubic", "bbr")}
DEFAULT_DURATION_S = 10.0


@dataclasses.dataclass
class Path:
    rate_bps: float = 20e6
    rtt_s: float = 0.040
    loss_pct: float = 0.0
    buffer_bdp: float | None = 1.0  # the buffer as a multiple of the BDP, or None for packets
    buffer_packets: int = 0
    mtu: int = 1500

    def bdp_packets(self):
        return self.rate_bps * self.rtt_s / 8 / self.mtu

    def resolve_buffer(self):
        """A buffer given in BDP, in packets of this path."""
        if self.buffer_bdp is not None:
            self.buffer_packets = max(1, round(self.buffer_bdp * self.bdp_packets()))

    def describe(self):
        buf = f"{self.buffer_packets} packets"
        if self.buffer_bdp is not None:
            buf += f" ({self.buffer_bdp:g} BDP"
        else:
            buf += f" ({self.buffer_packets / max(self.bdp_packets(), 1e-9):.2f} BDP"
        buf += f"; the BDP is {self.bdp_packets():.1f} packets of {self.mtu} bytes)"
        return (f"{self.rate_bps / 1e6:g} Mbit/s, RTT {self.rtt_s * 1e3:g} ms "
                f"({self.rtt_s * 1e3 / 2:g} ms each way), loss {self.loss_pct:g} %, buffer {buf}")


@dataclasses.dataclass
class Flow:
    number: int  # 1-based position in the file's flow list
    algorithm: str = "cubic"
    start_s: float = 0.0
    duration_s: float | None = DEFAULT_DURATION_S
    bytes: int | None = None
    count: int = 1

    def amount(self):
        return format_time(self.duration_s) if self.bytes is None else format_bytes(self.bytes)


@dataclasses.dataclass
class Experiment:
    file: str
    text: str
    lines: dict
    name: str = ""
    kind: str = "solo"
    repeat: int = 1
    interval_ms: int = 100
    settle_s: float = 2.0
    arms: tuple = ("relayed",)  # compete: relayed through ccserver, native (no relay) or both
    path: Path = dataclasses.field(default_factory=Path)
    flows: list = dataclasses.field(default_factory=list)
    sweep: list = dataclasses.field(default_factory=list)  # [(field, [(raw, value)])]

    def line_of(self, *path):
        """The line of a key, else of the nearest table or key above it, else 1."""
        while path:
            if path in self.lines:
                return self.lines[path]
            path = path[:-1]
        return 1

    def instances(self):
        """Every flow of a compete run, count expanded: (number, label, Flow)."""
        out = []
        for f in self.flows:
            for _ in range(f.count):
                out.append((len(out) + 1, f"{len(out) + 1} {f.algorithm}", f))
        return out

    def solo_labels(self):
        """One label per solo flow; an algorithm named twice gets its flow number."""
        seen = [f.algorithm for f in self.flows]
        return [f.algorithm if seen.count(f.algorithm) == 1 else f"{f.algorithm}-{f.number}"
                for f in self.flows]

    def describe(self):
        out = [f"experiment {self.name}: {self.kind}, {self.repeat} run(s), "
               f"trace every {self.interval_ms} ms"]
        if self.kind == "compete":
            out[0] += f", steady state from {format_time(self.settle_s)} after the last start"
        out.append(f"path: {self.path.describe()}")
        for f in self.flows:
            extra = f", start {format_time(f.start_s)}, count {f.count}" \
                if self.kind == "compete" else ""
            out.append(f"flow {f.number}: {f.algorithm}, {f.amount()}{extra}")
        return "\n".join(out + sweep.describe(self))


class ConfigError(Exception):
    def __init__(self, file, problems):
        self.file, self.problems = file, sorted(problems)
        super().__init__(str(self))

    def __str__(self):
        return "\n".join(f"{self.file}:{line}: {field}: {msg}"
                         for line, field, msg in self.problems)


def field_name(path):
    out = ""
    for p in path:
        out += f"[{p + 1}]" if isinstance(p, int) else (f".{p}" if out else p)
    return out


TOP_KEYS = ("name", "kind", "repeat", "interval", "settle", "arms", "path", "flow", "sweep")
ARMS = ("relayed", "native")
PATH_KEYS = ("rate", "rtt", "delay", "loss", "buffer", "mtu")
FLOW_KEYS = ("algorithm", "start", "duration", "bytes", "count")


def load_experiment(file):
    with open(file, "rb") as f:
        raw = f.read()
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise ConfigError(file, [(raw[:e.start].count(b"\n") + 1, "file", "not UTF-8 text")])
    return parse_experiment(text, file)


def parse_experiment(text, file="experiment"):
    try:
        doc = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        m = re.search(r"\(at line (\d+), column \d+\)", str(e))
        line = int(m.group(1)) if m else 1
        msg = re.sub(r"\s*\(at line \d+, column \d+\)", "", str(e)) or "not valid TOML"
        raise ConfigError(file, [(line, "syntax", msg)])
    exp = Experiment(file=file, text=text, lines=key_lines(text))
    exp.name = os.path.splitext(os.path.basename(file))[0]
    problems = []

    def problem(path, msg):
        problems.append((exp.line_of(*path), field_name(path), msg))

    def take(table, path, key, parse, *args):
        """The parsed value of table[key], or None when absent or wrong (a problem noted)."""
        if key not in table:
            return None
        try:
            return parse(table[key], *args)
        except FieldError as e:
            problem(path + (key,), str(e))
            return None

    def unknown(table, path, known):
        for key in table:
            if key not in known:
                near = difflib.get_close_matches(key, known, n=1)
                hint = f' (did you mean "{near[0]}"?)' if near else \
                    f" (known: {', '.join(known)})"
                problem(path + (key,), f"unknown key{hint}")

    def set_if(obj, attr, value):
        if value is not None:
            setattr(obj, attr, value)

    unknown(doc, (), TOP_KEYS)
    set_if(exp, "name", take(doc, (), "name", parse_name))
    set_if(exp, "kind", take(doc, (), "kind", parse_choice, KINDS))
    set_if(exp, "repeat", take(doc, (), "repeat", parse_int, 1, MAX_REPEAT))
    interval = take(doc, (), "interval", parse_time, MIN_INTERVAL_MS / 1e3, MAX_INTERVAL_MS / 1e3)
    if interval is not None:
        if abs(interval * 1e3 - round(interval * 1e3)) > 1e-6:
            problem(("interval",), "must be a whole number of milliseconds")
        else:
            exp.interval_ms = round(interval * 1e3)
    set_if(exp, "settle_s", take(doc, (), "settle", parse_time, 0.0, MAX_FLOW_SECONDS))
    set_if(exp, "arms", take(doc, (), "arms", parse_arms))
    if "arms" in doc and exp.kind != "compete":
        problem(("arms",), 'only for kind = "compete" (solo runs both arms always)')

    path = doc.get("path", {})
    if not isinstance(path, dict):
        problem(("path",), f"must be a table ([path]), not {type_name(path)}")
        path = {}
    p = exp.path
    unknown(path, ("path",), PATH_KEYS)
    set_if(p, "rate_bps", take(path, ("path",), "rate", parse_rate))
    if "rtt" in path and "delay" in path:
        problem(("path", "delay"), "give rtt (round trip) or delay (one way), not both")
    rtt = take(path, ("path",), "rtt", parse_time, 0.0, 2 * MAX_ONE_WAY_DELAY_S)
    delay = take(path, ("path",), "delay", parse_time, 0.0, MAX_ONE_WAY_DELAY_S)
    set_if(p, "rtt_s", rtt if delay is None else 2 * delay)
    set_if(p, "loss_pct", take(path, ("path",), "loss", parse_loss))
    set_if(p, "mtu", take(path, ("path",), "mtu", parse_int, MIN_MTU, MAX_MTU))
    if "buffer" in path:
        try:
            p.buffer_bdp, p.buffer_packets = parse_buffer(path["buffer"])
        except FieldError as e:
            problem(("path", "buffer"), str(e))
    p.resolve_buffer()
    if p.buffer_bdp is not None:
        if p.buffer_packets > MAX_BUFFER_PACKETS:
            problem(("path", "buffer"), f"{p.buffer_packets} packets is more than "
                                        f"{MAX_BUFFER_PACKETS}")

    flows = doc.get("flow")
    if flows is None:
        exp.flows = [Flow(number=n + 1, algorithm=a)
                     for n, a in enumerate(DEFAULT_FLOWS[exp.kind])]
    elif not isinstance(flows, list) or not all(isinstance(f, dict) for f in flows):
        problem(("flow",), "must be an array of tables ([[flow]] sections)")
    elif not flows:
        problem(("flow",), "names no flow")
    else:
        for n, table in enumerate(flows):
            exp.flows.append(parse_flow(exp, n, table, take, unknown, problem, set_if))
    flow_problems = any(field.startswith("flow[") for _, field, _ in problems)
    if exp.kind == "compete" and exp.flows and not flow_problems and \
            sum(f.count for f in exp.flows) < 2:
        problem(("flow",), "a compete experiment needs at least two flows (more [[flow]] "
                           "sections or count)")
    if sum(f.count for f in exp.flows) > MAX_FLOWS:
        problem(("flow",), f"more than {MAX_FLOWS} flows in all")
    exp.sweep = sweep.parse(doc.get("sweep"), exp, SWEEP_FIELDS, FieldError, problem)
    if problems:
        raise ConfigError(file, problems)
    return exp


def parse_arms(value):
    known = isinstance(value, list) and all(isinstance(a, str) and a in ARMS for a in value)
    if not known or not value or len(set(value)) < len(value):
        raise FieldError('must be a list of "relayed" and "native", each at most once, such as '
                         '["relayed", "native"]')
    return tuple(value)


def parse_buffer(value):
    """(multiple of the BDP, None) from "1bdp" / "0.5 bdp", or (None, packets) from 100."""
    if isinstance(value, str):
        m = re.fullmatch(NUMBER + r"\s*bdp", value.strip(), re.IGNORECASE)
        if not m:
            raise FieldError(f'"{value}" is not a buffer: write packets (100) or a multiple of '
                             'the bandwidth-delay product ("1bdp")')
        bdp = float(m.group(1))
        if not 0 < bdp <= 100:
            raise FieldError(f'"{value}" is out of range (more than 0 and at most 100 BDP)')
        return bdp, 0
    return None, parse_int(value, 1, MAX_BUFFER_PACKETS)


def parse_flow(exp, n, table, take, unknown, problem, set_if):
    at = ("flow", n)
    flow = Flow(number=n + 1)
    unknown(table, at, FLOW_KEYS)
    set_if(flow, "algorithm", take(table, at, "algorithm", parse_algorithm))
    set_if(flow, "start_s", take(table, at, "start", parse_time, 0.0, MAX_FLOW_SECONDS))
    set_if(flow, "count", take(table, at, "count", parse_int, 1, MAX_COUNT))
    if "duration" in table and "bytes" in table:
        problem(at + ("bytes",), "give duration or bytes, not both")
    duration = take(table, at, "duration", parse_time, 0.0, MAX_FLOW_SECONDS, True)
    amount = take(table, at, "bytes", parse_bytes)
    if amount is not None:
        flow.bytes, flow.duration_s = amount, None
    set_if(flow, "duration_s", duration)
    if exp.kind == "solo":
        for key in ("start", "count"):
            if key in table:
                problem(at + (key,), 'only for kind = "compete" (a solo flow runs alone, once)')
        if "bytes" in table:
            problem(at + ("bytes",), "a solo flow runs for a duration: iperf3 ends a byte-count "
                                     "test when its sender has written the last byte, which "
                                     "through the relay is before the path has carried it")
    return flow


def set_buffer(exp, value):
    exp.path.buffer_bdp, exp.path.buffer_packets = value


def set_count(exp, value):
    for f in exp.flows:
        f.count = value


# What a [sweep] may vary: how each value is read, set, and placed on a chart's axis.
SWEEP_FIELDS = {
    "rate": sweep.SweepField(parse_rate, lambda e, v: setattr(e.path, "rate_bps", v),
                               lambda v: v / 1e6, lambda vs: "rate (Mbit/s)"),
    "rtt": sweep.SweepField(lambda v: parse_time(v, 0.0, 2 * MAX_ONE_WAY_DELAY_S),
                              lambda e, v: setattr(e.path, "rtt_s", v),
                              lambda v: v * 1e3, lambda vs: "RTT (ms)"),
    "loss": sweep.SweepField(parse_loss, lambda e, v: setattr(e.path, "loss_pct", v),
                               lambda v: v, lambda vs: "loss (%)"),
    "buffer": sweep.SweepField(parse_buffer, set_buffer,
                                 lambda v: v[0] if v[0] is not None else v[1],
                                 lambda vs: "buffer (multiples of the BDP)"
                                 if all(bdp is not None for bdp, _ in vs) else
                                 "buffer (packets, or multiples of the BDP)"),
    "count": sweep.SweepField(lambda v: parse_int(v, 1, MAX_COUNT), set_count,
                                lambda v: v, lambda vs: "flows of each [[flow]]"),
}


def path_text(exp, env):
    """The path as the tables and charts show it; none where no path was emulated."""
    if env.get("emulation_name") == "none":
        return "no path emulated (a bare veth pair; the path fields were not applied)"
    return exp.path.describe()


def path_brief(exp, env):
    """The path in one short line, for titles."""
    if env.get("emulation_name") == "none":
        return "no path emulated"
    p = exp.path
    bdp = p.buffer_bdp if p.buffer_bdp is not None else p.buffer_packets / p.bdp_packets()
    return (f"{p.rate_bps / 1e6:g} Mbit/s, RTT {p.rtt_s * 1e3:g} ms, buffer {p.buffer_packets} "
            f"packets ({bdp:.2g} BDP), loss {p.loss_pct:g} %")
