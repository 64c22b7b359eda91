"""The lab: two network namespaces joined by the path, every process started in them, and
what the machine offers (its kernel, its congestion-control algorithms)."""
import os
import select
import shutil
import signal
import subprocess
import time

from . import prereqs
from .errors import RunFailed, Skip
from .experiment import ConfigError

A_ADDR, B_ADDR = "10.77.0.1", "10.77.0.2"
WAIT_READY_S = 10.0
STOP_GRACE_S = 3.0


def run_cmd(argv, timeout=30, check=True):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise RunFailed(f"{' '.join(argv)}: {(r.stderr or r.stdout).strip()}")
    return r


class Lab:
    """Two network namespaces and every process started in them; cleanup() undoes all of it."""

    def __init__(self, log=print):
        tag = f"ccexp-{os.getpid()}"
        self.a, self.b, self.probe = f"{tag}-a", f"{tag}-b", f"{tag}-probe"
        self.namespaces = []
        self.procs = []
        self.log = log

    def make(self):
        if os.geteuid() != 0:
            raise Skip("needs root to make network namespaces")
        if not shutil.which("ip"):
            raise Skip("no ip command (iproute2) to make network namespaces")
        for ns in (self.a, self.b):
            r = run_cmd(["ip", "netns", "add", ns], check=False)
            if r.returncode != 0:
                raise Skip(f"cannot make network namespaces here: {r.stderr.strip()}")
            self.namespaces.append(ns)
            self.ns(ns, ["ip", "link", "set", "lo", "up"])
            # A run must not start from the path metrics that an earlier run left behind.
            self.ns(ns, ["sysctl", "-qw", "net.ipv4.tcp_no_metrics_save=1"], check=False)

    def ns(self, ns, argv, check=True, timeout=30):
        return run_cmd(["ip", "netns", "exec", ns] + argv, timeout=timeout, check=check)

    def spawn(self, ns, argv, **kw):
        cmd = (["ip", "netns", "exec", ns] if ns else []) + argv
        # A session of its own: the terminal's Ctrl-C reaches ccexp, which ends them in order.
        p = subprocess.Popen(cmd, start_new_session=True, stdin=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def stop(self, p, sig=signal.SIGTERM, grace=STOP_GRACE_S):
        if p.poll() is None:
            try:
                p.send_signal(sig)
                p.wait(grace)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        if p in self.procs:
            self.procs.remove(p)
        return p.returncode

    def wait_listening(self, ns, port, proc, what):
        deadline = time.monotonic() + WAIT_READY_S
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise RunFailed(f"{what} ended at once (exit {proc.returncode})")
            r = self.ns(ns, ["ss", "-Htln", f"sport = :{port}"], check=False)
            if r.stdout.strip():
                return
            time.sleep(0.05)
        raise RunFailed(f"{what} did not listen on port {port} within {WAIT_READY_S:g} s")

    def cleanup(self):
        for p in list(reversed(self.procs)):
            self.stop(p)
        for ns in list(self.namespaces):
            # Whatever still runs in our namespaces was started by this run.
            r = run_cmd(["ip", "netns", "pids", ns], check=False)
            pids = [int(x) for x in r.stdout.split()]
            for sig in (signal.SIGTERM, signal.SIGKILL):
                for pid in pids:
                    try:
                        os.kill(pid, sig)
                    except ProcessLookupError:
                        pass
                if pids:
                    time.sleep(0.2)
            run_cmd(["ip", "netns", "del", ns], check=False)
            self.namespaces.remove(ns)


def read_line(proc, timeout):
    """The next line of a child's stdout, or None when it ends or the time is up."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r, _, _ = select.select([proc.stdout], [], [], 0.1)
        if r:
            line = proc.stdout.readline()
            return line if line else None
        if proc.poll() is not None:
            return None
    return None


def environment():
    def read(path):
        try:
            with open(path) as f:
                return f.read().strip()
        except OSError:
            return "?"
    return {"date": time.strftime("%Y-%m-%d %H:%M:%S %z"),
            "kernel": os.uname().release,
            "algorithms_available": read("/proc/sys/net/ipv4/tcp_available_congestion_control")}


def check_algorithms(exp):
    """Every algorithm of the file must be one the kernel offers (modprobe tried first)."""
    path = "/proc/sys/net/ipv4/tcp_available_congestion_control"
    with open(path) as f:
        available = f.read().split()
    problems = []
    for i, flow in enumerate(exp.flows):
        if flow.algorithm in available:
            continue
        modprobe = prereqs.which("modprobe")
        if modprobe:
            subprocess.run([modprobe, f"tcp_{flow.algorithm}"], capture_output=True)
            tried = f"modprobe tcp_{flow.algorithm} failed"
        else:
            tried = "no modprobe to load it: apt-get install kmod"
        with open(path) as f:
            available = f.read().split()
        if flow.algorithm not in available:
            problems.append((exp.line_of("flow", i, "algorithm"), f"flow[{i + 1}].algorithm",
                             f'this kernel does not offer "{flow.algorithm}" (available: '
                             f'{" ".join(available)}; {tried})'))
    if problems:
        raise ConfigError(exp.file, problems)
