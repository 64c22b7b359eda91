"""ccexp clean: removes what runs that could not clean up after themselves (killed with
SIGKILL, a crash, a power cut) left behind: their network namespaces, every process still
running in them, their cclink processes and so the TUN devices that those hold. A run whose
ccexp still runs is left alone."""
import os
import re
import signal
import subprocess
import time

# Lab names its namespaces ccexp-PID-a, ccexp-PID-b and ccexp-PID-probe.
NAMESPACE = re.compile(r"ccexp-(\d+)-(a|b|probe)")
GRACE_S = 1.0


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode(errors="replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return []


def is_ccexp(pid):
    """Whether a process of that ID runs ccexp (as a script or under an interpreter)."""
    return any(os.path.basename(a) == "ccexp" for a in cmdline(pid)[:2])


def namespaces():
    r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True)
    return [line.split()[0] for line in r.stdout.splitlines() if line.strip()]


def leftovers():
    """(namespaces, cclink PIDs) of runs whose ccexp no longer runs."""
    stale = [ns for ns in namespaces()
             if (m := NAMESPACE.fullmatch(ns)) and not is_ccexp(int(m.group(1)))]
    links = []
    for pid in (int(p) for p in os.listdir("/proc") if p.isdigit()):
        argv = cmdline(pid)
        if argv and os.path.basename(argv[0]) == "cclink" and \
                any(a in stale for a in argv[1:]):
            links.append(pid)
    return stale, links


def end(pids):
    """SIGTERM, then SIGKILL to those that are still there after a grace time."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        alive = []
        for pid in pids:
            try:
                os.kill(pid, sig)
                alive.append(pid)
            except ProcessLookupError:
                pass
        if not alive:
            return
        deadline = time.monotonic() + GRACE_S
        while time.monotonic() < deadline and any(os.path.exists(f"/proc/{p}") for p in alive):
            time.sleep(0.05)
        pids = [p for p in alive if os.path.exists(f"/proc/{p}")]


def tun_devices(ns):
    r = subprocess.run(["ip", "-n", ns, "-o", "link", "show", "type", "tun"],
                       capture_output=True, text=True)
    return [line.split(":")[1].strip() for line in r.stdout.splitlines() if ":" in line]


def clean(log=print):
    """Removes every leftover; returns what it removed as lines for the user."""
    stale, links = leftovers()
    removed = []
    tuns = {ns: tun_devices(ns) for ns in stale}  # gone with cclink: listed before
    if links:
        end(links)  # cclink first: it holds the TUN devices in the namespaces
        removed.append(f"cclink processes {' '.join(map(str, links))}")
    for ns in stale:
        r = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
        pids = [int(x) for x in r.stdout.split()]
        end(pids)
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        what = f"namespace {ns}"
        if pids:
            what += f" with processes {' '.join(map(str, pids))}"
        if tuns[ns]:
            what += f" and TUN devices {' '.join(tuns[ns])}"
        removed.append(what)
    for line in removed:
        log(f"ccexp: removed {line}")
    if not removed:
        log("ccexp: nothing to clean: no namespace or cclink of a run that has ended")
    return removed
