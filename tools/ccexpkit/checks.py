"""checks: whether a run of ccexp can be trusted. Each check has a figure and a threshold;
a run that fails one is marked in every table of summary.md (docs/EXPERIMENTS.md, "Checks").

The checks read plain figures (the trace through flowtrace, cclink's statistics, the CPU use
that ccexp measured of the relay and of cclink), so that they can be tried on made-up runs.
"""
import dataclasses
import math
import os
import time

from . import flowtrace

COVERAGE_MIN = 0.95  # of the intervals a flow lived, with a sample
RWND_LIMITED_MAX = 0.05  # of the busy time
DELAY_ERROR_FLOOR_MS = 1.0  # cclink's largest delay error: at most the larger of this
DELAY_ERROR_SHARE = 0.05  # and this share of the one-way delay
# Achieved rates and throughputs come from counters read at slightly uneven times: a rate
# may pass the path's by this share before it counts as above it.
RATE_TOLERANCE = 0.01
LOSS_SIGMAS = 4  # random drops within this many binomial standard deviations of the loss asked
TIMER_GRANULARITY_MS = 1.0  # the base RTT may be this much below the RTT asked
CPU_SATURATED = 0.95  # a thread on a CPU this share of the run was saturated
CPU_WAIT_MAX = 0.10  # a thread that waited for a CPU this share of the run was starved

RECEIVER_LIMITED = "the receiver limited this flow; not a congestion-control result"
MEMORY_PRESSURE = ("the kernel held receive windows small under memory pressure; not a "
                   "congestion-control result")
# The counters of /proc/net/netstat (per network namespace) that count TCP memory pressure:
# how often it began, and how long it lasted (ms).
PRESSURE_COUNTERS = ("TCPMemoryPressures", "TCPMemoryPressuresChrono")


@dataclasses.dataclass
class Check:
    subject: str  # "run 1", "run 1 flow 2 bbr", "run 1 cubic relayed"
    name: str
    figure: str
    threshold: str
    ok: bool
    note: str = ""

    def line(self):
        verdict = "ok" if self.ok else "FAILED"
        note = f": {self.note}" if self.note and not self.ok else ""
        return f"{self.subject}: {self.name} {self.figure} ({self.threshold}) {verdict}{note}"

    def as_dict(self):
        return dataclasses.asdict(self)


# -- on the trace

def coverage_check(subject, pair, interval_s):
    # An idle gap (the trace left out a socket whose state did not move) is covered.
    share = flowtrace.coverage(pair.samples["dest"], pair.t_open, pair.t_end, interval_s,
                               pair.close, flowtrace.whole(pair))
    if share is None:
        return None
    return Check(subject, "sample coverage", f"{100 * share:.1f} %",
                 f"at least {100 * COVERAGE_MIN:.0f} % of the intervals it lived",
                 share >= COVERAGE_MIN,
                 "the trace has holes: figures over them are interpolated")


def rwnd_check(subject, pair):
    if "rwnd_limited_us" in pair.lacks or "busy_us" in pair.lacks:
        return None
    busy = pair.last("busy_us")
    if not busy:
        return None
    share = pair.last("rwnd_limited_us") / busy
    return Check(subject, "receiver-limited", f"{100 * share:.1f} % of busy time",
                 f"at most {100 * RWND_LIMITED_MAX:.0f} %", share <= RWND_LIMITED_MAX,
                 RECEIVER_LIMITED)


def throughput_check(subject, rates_mbit, path_rate_bps):
    values = [r for r in rates_mbit if r is not None]
    if not values:
        return None
    top, limit = max(values), path_rate_bps / 1e6
    return Check(subject, "throughput at most the path rate", f"largest {top:.2f} Mbit/s",
                 f"at most {limit:g} Mbit/s (+{100 * RATE_TOLERANCE:g} %)",
                 top <= limit * (1 + RATE_TOLERANCE),
                 "a rate above the path cannot be: the samples are too sparse or the link "
                 "released a burst")


def base_rtt_check(subject, min_rtt_ms, rtt_s):
    if min_rtt_ms is None:
        return None
    asked = rtt_s * 1e3
    return Check(subject, "base RTT not below the path's", f"smallest min_rtt {min_rtt_ms:.2f} ms",
                 f"at least {asked:g} ms - {TIMER_GRANULARITY_MS:g} ms timer granularity",
                 min_rtt_ms >= asked - TIMER_GRANULARITY_MS,
                 "the path is shorter than asked: the emulation does not hold its delay")


# -- on cclink's statistics

def link_checks(subject, stats, path):
    """cclink's own figures of the data direction (a->b) and the way back."""
    out = []
    if not isinstance(stats, dict):
        return out
    one_way_ms = path.rtt_s * 1e3 / 2
    limit_ms = max(DELAY_ERROR_FLOOR_MS, DELAY_ERROR_SHARE * one_way_ms)
    for key, name in (("a_to_b", "a->b"), ("b_to_a", "b->a")):
        d = stats.get(key)
        if not isinstance(d, dict):
            continue
        err = (d.get("delay_error_us") or {}).get("max")
        if isinstance(err, (int, float)):
            out.append(Check(subject, f"link {name} largest delay error", f"{err / 1e3:.2f} ms",
                             f"at most {limit_ms:g} ms", err / 1e3 <= limit_ms,
                             "the link stalled: packets left later than their time"))
        achieved = d.get("achieved_bps")
        if key == "a_to_b" and isinstance(achieved, (int, float)) and achieved > 0:
            out.append(Check(subject, f"link {name} achieved rate",
                             f"{achieved / 1e6:.2f} Mbit/s",
                             f"at most {path.rate_bps / 1e6:g} Mbit/s "
                             f"(+{100 * RATE_TOLERANCE:g} %)",
                             achieved <= path.rate_bps * (1 + RATE_TOLERANCE),
                             "the link sent faster than its rate"))
        n, lost = d.get("packets_in"), d.get("drops_loss")
        if isinstance(n, int) and isinstance(lost, int) and n > 0:
            p = path.loss_pct / 100
            slack = LOSS_SIGMAS * math.sqrt(p * (1 - p) / n)
            out.append(Check(subject, f"link {name} random drops",
                             f"{100 * lost / n:.3f} % of {n} packets",
                             f"{path.loss_pct:g} % ± {100 * slack:.3f} % ({LOSS_SIGMAS} σ)",
                             abs(lost / n - p) <= slack,
                             "the link did not drop at the loss rate asked"))
    return out


def tun_checks(subject, tun):
    """The TUN devices' own qdisc, in front of cclink's model: it must drop nothing, or a
    queue the model does not know about took part."""
    return [Check(subject, f"TUN device {side} qdisc drops", f"{d['dropped']} of {d['packets']}",
                  "none", d["dropped"] == 0,
                  "packets waited and were dropped in front of the emulated link: its reader "
                  "fell behind")
            for side, d in sorted((tun or {}).items())]


# -- on TCP memory pressure

def netstat_counters(text):
    """The pressure counters of a /proc/net/netstat: {name: value}, the ones it has."""
    lines = text.splitlines()
    out = {}
    for names, values in zip(lines, lines[1:]):
        keys, vals = names.split(), values.split()
        if keys and keys[0] == "TcpExt:" and vals and vals[0] == "TcpExt:":
            out.update({k: int(v) for k, v in zip(keys[1:], vals[1:]) if k in PRESSURE_COUNTERS})
    return out


def sockstat_pages(text):
    """The pages TCP holds, the `mem` of /proc/net/sockstat's TCP line, or None."""
    for line in text.splitlines():
        words = line.split()
        if words[:1] == ["TCP:"] and "mem" in words[:-1]:
            return int(words[words.index("mem") + 1])
    return None


def tcp_memory_check(subject, readings):
    """readings: {"before"/"after": {"netstat": {namespace: counters}, "mem_pages": N,
    "tcp_mem": [min, pressure, max]}}, the namespaces a, b and the host's (pressure is the
    host's, counted where the socket that met it lives). Fails when a pressure counter grew:
    the kernel then caps every receiving socket's window (rcv_ssthresh) at a few segments."""
    before, after = (readings or {}).get("before"), (readings or {}).get("after")
    if not before or not after:
        return None
    grew = []
    for ns, counters in sorted((after.get("netstat") or {}).items()):
        old = (before.get("netstat") or {}).get(ns) or {}
        for name in PRESSURE_COUNTERS:
            if name in counters and name in old and counters[name] > old[name]:
                unit = " ms" if name.endswith("Chrono") else ""
                where = "the host's namespace" if ns == "host" else f"namespace {ns}"
                grew.append(f"{name} +{counters[name] - old[name]}{unit} in {where}")
    if not after.get("netstat"):
        return None
    pages = max((r.get("mem_pages") for r in (before, after)
                 if isinstance(r.get("mem_pages"), int)), default=None)
    limits = after.get("tcp_mem") or before.get("tcp_mem")
    mem = ""
    if pages is not None and limits:
        mem = f"; TCP memory {pages} pages, pressure from {limits[1]} (tcp_mem)"
    return Check(subject, "TCP memory pressure",
                 (", ".join(grew) if grew else "no pressure counter grew") + mem,
                 f"{' and '.join(PRESSURE_COUNTERS)} unchanged in namespaces a and b and "
                 "the host's",
                 not grew, MEMORY_PRESSURE)


# -- on the CPU use of the relay and of cclink

def cpu_snapshot(pid):
    """Per thread of a process: (ns on a CPU, ns waiting for one) from the scheduler's
    statistics, with the time it was read; None where /proc does not say."""
    threads = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                run_ns, wait_ns = (int(x) for x in f.read().split()[:2])
        except (OSError, ValueError):
            continue
        threads[tid] = (run_ns, wait_ns)
    return {"time": time.monotonic(), "threads": threads} if threads else None


def cpu_use(before, after):
    """The busiest thread's share of the time on a CPU, the longest share a thread waited for
    one, and the process's CPU in all (cores) between two snapshots."""
    if not before or not after or after["time"] <= before["time"]:
        return None
    wall_ns = (after["time"] - before["time"]) * 1e9
    runs, waits = [], []
    for tid, (run_ns, wait_ns) in after["threads"].items():
        r0, w0 = before["threads"].get(tid, (0, 0))
        runs.append((run_ns - r0) / wall_ns)
        waits.append((wait_ns - w0) / wall_ns)
    return {"seconds": wall_ns / 1e9, "busiest_thread": max(runs), "longest_wait": max(waits),
            "cores": sum(runs), "load": list(os.getloadavg())}


def cpu_checks(subject, cpu):
    """cpu: {"relay": cpu_use, "cclink": cpu_use}, either missing where it did not run."""
    out = []
    for what, use in sorted((cpu or {}).items()):
        if not use:
            continue
        load = use.get("load") or []
        note = f"load average {load[0]:.2f}" if load else ""
        out.append(Check(subject, f"{what} CPU not saturated",
                         f"busiest thread {100 * use['busiest_thread']:.0f} %",
                         f"below {100 * CPU_SATURATED:.0f} % of the run",
                         use["busiest_thread"] < CPU_SATURATED,
                         f"the {what} ran out of CPU; {note}"))
        out.append(Check(subject, f"{what} not starved",
                         f"longest wait for a CPU {100 * use['longest_wait']:.1f} %",
                         f"at most {100 * CPU_WAIT_MAX:.0f} % of the run",
                         use["longest_wait"] <= CPU_WAIT_MAX,
                         f"the machine was too busy to run the {what} on time; {note}"))
    return out


def failed(checks):
    return [c for c in checks if not c.ok]
