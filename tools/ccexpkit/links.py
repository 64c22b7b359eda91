"""The links: the emulated path between the lab's namespaces, netem and tbf where the kernel
has them, else the user-space link emulator cclink; or a bare veth pair."""
import json
import os
import re
import shutil
import signal
import subprocess

from .errors import RunFailed, Skip
from .lab import A_ADDR, B_ADDR, WAIT_READY_S, read_line, run_cmd
from .units import format_rate

TUN_DEVICE = "cclink0"  # cclink's device in each namespace (tools/cclink/Tun.h)
TUN_QUEUE_PACKETS = 500  # its qdisc's limit: the length of the kernel's default txqueuelen
QUEUE_INTERVAL_S = 0.010  # cclink's --queue-log samples each direction this often by default
QUEUE_HOLE = 1.5  # samples further apart than this many intervals leave a hole between them
DATA_DIRECTION = "a_to_b"  # the senders are in namespace a, the sinks in b


class Emulation:
    """The link between the namespaces. start() before and stop() after every run."""
    name = "none"

    def __init__(self, lab, path):
        self.lab, self.path = lab, path

    def setup(self):
        lab, p = self.lab, self.path
        lab.ns(lab.a, ["ip", "link", "add", "veth-a", "mtu", str(p.mtu), "type", "veth", "peer",
                       "name", "veth-b", "mtu", str(p.mtu), "netns", lab.b])
        for ns, dev, addr, peer in ((lab.a, "veth-a", A_ADDR, B_ADDR),
                                    (lab.b, "veth-b", B_ADDR, A_ADDR)):
            lab.ns(ns, ["ip", "addr", "add", f"{addr}/30", "dev", dev])
            lab.ns(ns, ["ip", "link", "set", dev, "up"])

    def describe(self):
        return "none: a plain veth pair, no emulated path (for checking the set-up only)"

    def start(self):
        pass

    def stop(self, stats_prefix):
        return None


class Netem(Emulation):
    """netem (delay, loss) with a tbf child (rate, buffer) on each veth end, each direction."""
    name = "netem"

    @staticmethod
    def available(lab):
        """Tries both qdiscs in a scratch namespace: a kernel without them says so there."""
        if not shutil.which("tc"):
            return False, "no tc command (iproute2)"
        r = run_cmd(["ip", "netns", "add", lab.probe], check=False)
        if r.returncode != 0:
            return False, r.stderr.strip()
        lab.namespaces.append(lab.probe)
        try:
            for argv in (["tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:", "netem",
                          "delay", "1ms"],
                         ["tc", "qdisc", "add", "dev", "lo", "parent", "1:", "handle", "2:",
                          "tbf", "rate", "1mbit", "burst", "3000", "limit", "30000"]):
                r = lab.ns(lab.probe, argv, check=False)
                if r.returncode != 0:
                    return False, f"{' '.join(argv[:7])}...: {r.stderr.strip()}"
            return True, ""
        finally:
            run_cmd(["ip", "netns", "del", lab.probe], check=False)
            lab.namespaces.remove(lab.probe)

    def setup(self):
        super().setup()
        lab, p = self.lab, self.path
        burst = max(2 * p.mtu, int(p.rate_bps / 8 / 1000))  # a millisecond's worth
        for ns, dev in ((lab.a, "veth-a"), (lab.b, "veth-b")):
            if shutil.which("ethtool"):  # the shapers must see packets, not 64 KB segments
                lab.ns(ns, ["ethtool", "-K", dev, "tso", "off", "gso", "off", "gro", "off"],
                       check=False)
            netem = ["tc", "qdisc", "add", "dev", dev, "root", "handle", "1:", "netem",
                     "delay", f"{p.rtt_s / 2 * 1e6:.0f}us", "limit", "100000"]
            if p.loss_pct:
                netem += ["loss", f"{p.loss_pct:g}%"]
            lab.ns(ns, netem)
            lab.ns(ns, ["tc", "qdisc", "add", "dev", dev, "parent", "1:", "handle", "2:", "tbf",
                        "rate", f"{p.rate_bps:.0f}bit", "burst", str(burst),
                        "limit", str(p.buffer_packets * p.mtu)])

    def describe(self):
        return ("netem (delay, loss) and tbf (rate, buffer of "
                f"{self.path.buffer_packets * self.path.mtu} bytes) on each end of a veth pair")

    def stop(self, stats_prefix):
        lab = self.lab
        text = ""
        for ns, dev in ((lab.a, "veth-a"), (lab.b, "veth-b")):
            r = lab.ns(ns, ["tc", "-s", "qdisc", "show", "dev", dev], check=False)
            text += f"# {dev}\n{r.stdout}"
        with open(stats_prefix + ".txt", "w") as f:
            f.write(text)
        return {"qdisc": text}


class Cclink(Emulation):
    """The user-space link emulator: one TUN device in each namespace, started for every run so
    that every run starts from an empty queue and has statistics of its own."""
    name = "cclink"

    def __init__(self, lab, path, binary, seed):
        super().__init__(lab, path)
        self.binary, self.seed, self.proc = binary, seed, None

    def setup(self):
        pass

    def describe(self):
        return f"cclink (user-space link emulator on TUN devices, {self.binary})"

    def start(self):
        p = self.path
        self.stats_file = None
        self.proc = self.lab.spawn(None, [
            self.binary, "--ns-a", self.lab.a, "--ns-b", self.lab.b, "--addr-a", A_ADDR,
            "--addr-b", B_ADDR, "--rate", format_rate(p.rate_bps),
            "--delay", f"{p.rtt_s / 2 * 1e6:.0f}us", "--loss", f"{p.loss_pct:g}",
            "--queue", str(p.buffer_packets), "--mtu", str(p.mtu), "--seed", str(self.seed),
            "--stats", self._stats_path(), "--queue-log", self.queue_file],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.seed += 1
        line = read_line(self.proc, WAIT_READY_S)
        if line is None or line.strip() != "cclink: ready":
            code = self.lab.stop(self.proc)
            err = self.proc.stderr.read().strip()
            if code == 3:
                raise Skip(f"cclink cannot set up the link: {err}")
            raise RunFailed(f"cclink did not get ready (exit {code}): {err or line}")
        # The TUN devices' own queue sits in front of the model: a plain FIFO of known size,
        # whose drops are counted (tun_qdisc in the link statistics), instead of the default.
        for ns in (self.lab.a, self.lab.b):
            self.lab.ns(ns, ["tc", "qdisc", "replace", "dev", TUN_DEVICE, "root", "pfifo",
                             "limit", str(TUN_QUEUE_PACKETS)], check=False)

    def tun_qdisc(self):
        """Packets sent and dropped by each TUN device's qdisc, {"a": {...}, "b": {...}}."""
        out = {}
        for side, ns in (("a", self.lab.a), ("b", self.lab.b)):
            r = self.lab.ns(ns, ["tc", "-s", "qdisc", "show", "dev", TUN_DEVICE], check=False)
            m = re.search(r"^qdisc (\S+).*\n\s*Sent \d+ bytes (\d+) pkt \(dropped (\d+)",
                          r.stdout, re.M)
            if m:
                out[side] = {"qdisc": m.group(1), "packets": int(m.group(2)),
                             "dropped": int(m.group(3))}
        return out

    def _stats_path(self):
        self.stats_file = os.path.join(self.lab.work, f"cclink-{self.seed}.json")
        self.queue_file = os.path.join(self.lab.work, f"cclink-{self.seed}-queue.jsonl")
        return self.stats_file

    def stop(self, stats_prefix):
        tun = self.tun_qdisc()  # before cclink ends and takes its devices with it
        code = self.lab.stop(self.proc, signal.SIGTERM, grace=10)
        out = self.proc.stdout.read()
        err = self.proc.stderr.read()
        summary = [ln for ln in out.splitlines() if ln.startswith("cclink: a->b")]
        stats = {"summary": summary[-1] if summary else None, "exit": code, "tun_qdisc": tun}
        if self.stats_file and os.path.exists(self.stats_file):
            shutil.move(self.stats_file, stats_prefix + ".json")
            try:
                with open(stats_prefix + ".json") as f:
                    stats["stats"] = json.load(f)
            except ValueError:
                pass
        if os.path.exists(self.queue_file):
            shutil.move(self.queue_file, stats_prefix + "-queue.jsonl")
            stats["queue_log"] = stats_prefix + "-queue.jsonl"
        if err.strip():
            stats["stderr"] = err.strip()
        return stats


def read_queue_log(path, direction=DATA_DIRECTION):
    """(Unix time, packets, wait ms) of one direction's samples of a cclink --queue-log, in
    time order; a line cut short (cclink killed while writing) is left out."""
    rows = []
    with open(path) as f:
        for line in f:
            try:
                r = json.loads(line)
                if r["dir"] == direction:
                    rows.append((float(r["time"]), int(r["packets"]), r["wait_us"] / 1e3))
            except (ValueError, KeyError, TypeError):
                continue
    return sorted(rows)


def queue_series(rows, t0, interval_s=QUEUE_INTERVAL_S, column=2):
    """xs (seconds since t0) and ys (column 1 packets, 2 ms) of read_queue_log's rows, with a
    NaN between two samples further apart than QUEUE_HOLE intervals: a hole, not a line."""
    xs, ys = [], []
    for k, row in enumerate(rows):
        if k and row[0] - rows[k - 1][0] > QUEUE_HOLE * interval_s:
            xs.append(row[0] - t0)
            ys.append(float("nan"))
        xs.append(row[0] - t0)
        ys.append(row[column])
    return xs, ys


def queue_interval_s(stats):
    """The sampling interval that cclink's statistics say it was asked for, else its default."""
    us = ((stats or {}).get("asked") or {}).get("queue_interval_us")
    return us / 1e6 if isinstance(us, (int, float)) and us > 0 else QUEUE_INTERVAL_S


def choose_emulation(want, lab, path, bins, seed):
    if want in ("auto", "netem"):
        ok, why = Netem.available(lab)
        if ok:
            return Netem(lab, path)
        if want == "netem":
            raise Skip(f"no link emulation available: this kernel has no netem/tbf ({why})")
    if want in ("auto", "cclink"):
        if bins["cclink"]:
            return Cclink(lab, path, bins["cclink"], seed)
        if want == "cclink":
            raise Skip("no link emulation available: no cclink binary found (build target "
                       "cclink, or give --cclink PATH)")
    if want == "none":
        return Emulation(lab, path)
    raise Skip(f"no link emulation available: this kernel has no netem/tbf ({why}) and no "
               "cclink binary was found (build target cclink, or give --cclink PATH)")
