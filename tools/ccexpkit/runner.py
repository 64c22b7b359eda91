"""The runner: the runs of one experiment (or of one sweep point) in the lab, each solo arm
and compete run with its relay, senders and sinks, into the result folder's raw data
(runs.json, traces/, iperf3/, logs/, link/, tcpmem/)."""
import json
import os
import re
import shutil
import subprocess
import sys
import time

from .checks import cpu_snapshot, cpu_use, netstat_counters, sockstat_pages
from .errors import RunFailed
from .experiment import path_text
from .flowtrace import read_trace
from .lab import B_ADDR, WAIT_READY_S, Lab, environment, read_line
from .links import Cclink, choose_emulation

CONTROL_PORT = 10007
RELAY_RANGE = "20000-20999"
IPERF_PORT = 5201
SINK_PORT = 5001
# A byte-count flow is given up after this many times its time at the full path rate.
BYTES_FLOW_SLACK = 10
BYTES_FLOW_MIN_S = 30.0
PAUSE_S = 1.0  # between runs, for the path's queues to empty
IPERF_SLACK_S = 30.0  # an iperf3 test may take this much longer than its duration
SOLO_ATTEMPTS = 2  # an arm that iperf3 could not run is tried once more
ENDLESS_BYTES = 10**15
PING_COUNT, PING_GAP_S = 5, 0.2  # the base RTT's measurement before a run


class Runner:
    def __init__(self, exp, out, bins, emulation_wanted, progress, point=None, where=""):
        self.exp, self.out, self.bins = exp, out, bins
        self.progress, self.log = progress, progress.log
        self.emulation_wanted = emulation_wanted
        self.where = where  # the sweep point, for the live line
        self.lab = Lab(self.log)
        self.seed = os.getpid()  # cclink's random losses: this seed plus the run number
        # The copy in the result folder loses the file's own name, the default of name.
        self.manifest = {"name": exp.name, "runs": []}
        if point:
            self.manifest["point"] = point

    def run(self):
        exp, lab = self.exp, self.lab
        subs = ("traces", "logs", "work", "relay") + (("iperf3",) if exp.kind == "solo" else ())
        for sub in subs:
            os.makedirs(os.path.join(self.out, sub), exist_ok=True)
        lab.work = os.path.join(self.out, "work")
        lab.make()
        self.link = choose_emulation(self.emulation_wanted, lab, exp.path, self.bins,
                                     seed=self.seed)
        self.log(f"ccexp: emulation: {self.link.describe()}")
        self.log(f"ccexp: path: {path_text(exp, {'emulation_name': self.link.name})}")
        self.link.setup()
        self.write_environment()
        self.start_sinks()
        for r in range(1, exp.repeat + 1):
            if exp.kind == "solo":
                for flow, label in zip(exp.flows, exp.solo_labels()):
                    arms = ("relayed", "native") if r % 2 else ("native", "relayed")
                    for arm in arms:
                        self.solo_arm(r, flow, label, arm)
            else:
                for arm in self.exp.arms if r % 2 else reversed(self.exp.arms):
                    self.compete(r, arm)

    def write_environment(self):
        env = environment()
        env["emulation"] = self.link.describe()
        env["emulation_name"] = self.link.name
        env["ccserver"] = self.bins["ccserver"]
        env["command"] = " ".join(sys.argv)
        self.manifest["environment"] = env
        header = [f"# Run by ccexp on {env['date']}",
                  f"# kernel: {env['kernel']}",
                  f"# algorithms available: {env['algorithms_available']}",
                  f"# emulation: {env['emulation']}",
                  f"# command: {env['command']}",
                  "# as read, with the defaults:"]
        header += [f"#   {ln}" for ln in self.exp.describe().splitlines()]
        with open(os.path.join(self.out, "experiment.toml"), "w") as f:
            f.write("\n".join(header) + "\n\n" + self.exp.text)
        self.save_manifest()

    def save_manifest(self):
        with open(os.path.join(self.out, "runs.json"), "w") as f:
            json.dump(self.manifest, f, indent=1)

    def start_sinks(self):
        lab, logs = self.lab, os.path.join(self.out, "logs")
        if self.exp.kind == "compete":  # solo arms start an iperf3 server each
            self.sink = lab.spawn(lab.b, [self.bins["ccloadgen"], "server", str(SINK_PORT),
                                          "--bind", "0.0.0.0"],
                                  stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(logs, "sink.log"), "w"))
            lab.wait_listening(lab.b, SINK_PORT, self.sink, "the sink (ccloadgen server)")

    # -- the relay of one run

    def start_relay(self, unit, algorithms, dest_port):
        lab = self.lab
        trace = os.path.join(self.out, "traces", f"{unit}.jsonl")
        if os.path.exists(trace):  # the server appends: a second attempt starts afresh
            os.remove(trace)
        log = open(os.path.join(self.out, "logs", f"{unit}-ccserver.log"), "w")
        # The relay reads its catalogue (cclist.xml) from its folder: the first one writes it.
        relay_dir = os.path.join(self.out, "relay")
        catalogue = [] if os.path.exists(os.path.join(relay_dir, "cclist.xml")) else \
            ["-writeconfig"]
        server = lab.spawn(lab.a, [self.bins["ccserver"], str(CONTROL_PORT), "-norecord",
                                   "-trace", os.path.abspath(trace),
                                   "-interval", str(self.exp.interval_ms)] + catalogue,
                           stdout=log, stderr=subprocess.STDOUT, cwd=relay_dir)
        lab.wait_listening(lab.a, CONTROL_PORT, server, "ccserver")
        self.cpu_start("relay", server.pid)
        # One control client holds every listener of the run: a second would take over.
        ctl = lab.spawn(lab.a, [self.bins["ccctl"], "--server", f"127.0.0.1:{CONTROL_PORT}",
                                "open", "--json", "--dest", f"{B_ADDR}:{dest_port}",
                                "--range", RELAY_RANGE] + list(algorithms),
                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = read_line(ctl, WAIT_READY_S)
        if not line:
            lab.stop(ctl)
            raise RunFailed(f"ccctl open failed: {ctl.stderr.read().strip()}; ccserver said: "
                            f"{tail(log.name)}")
        ports = {p["algorithm"]: p["accept_port"] for p in json.loads(line)}
        return server, ctl, trace, ports

    def stop_relay(self, server, ctl, trace, unit):
        """Waits for every relayed pair to close before the listeners go, then stops both."""
        deadline = time.monotonic() + WAIT_READY_S
        while time.monotonic() < deadline and os.path.exists(trace):
            t = read_trace(trace)
            if all(p.close is not None for p in t.pairs):
                break
            time.sleep(0.1)
        self.lab.stop(ctl)
        self.cpu_end("relay", server.pid)
        self.lab.stop(server)
        if not os.path.exists(trace):
            raise RunFailed(f"ccserver wrote no trace ({trace}): does this ccserver have the "
                            f"-trace switch? It said: {tail(os.path.join(self.out, 'logs', unit + '-ccserver.log'))}")

    def link_start(self, run):
        self.cpu, self.cpu_before = {}, {}  # of this run: the relay's and cclink's CPU use
        self.tcp_memory_before = self.read_tcp_memory()
        if isinstance(self.link, Cclink):
            # Both arms of a run draw the same random losses, packet by packet: their
            # difference is then the relay's, not the luck of the draw.
            self.link.seed = self.seed + run
        self.link.start()
        if getattr(self.link, "proc", None):
            self.cpu_start("cclink", self.link.proc.pid)

    def link_stop(self, unit):
        if getattr(self.link, "proc", None):
            self.cpu_end("cclink", self.link.proc.pid)
        self.tcp_memory = self.save_tcp_memory(unit, self.tcp_memory_before,
                                               self.read_tcp_memory())
        if self.link.name == "none":
            return None
        os.makedirs(os.path.join(self.out, "link"), exist_ok=True)
        stats = self.link.stop(os.path.join(self.out, "link", unit))
        if stats and stats.get("queue_log"):
            stats["queue_log"] = rel(stats["queue_log"], self.out)
        return stats

    def read_tcp_memory(self):
        """The TCP memory pressure counters of both namespaces and the host's (/proc/net/netstat
        is per namespace) and the host's TCP memory in pages against its tcp_mem (both the host's:
        a namespace has no tcp_mem of its own), as read and as parsed."""
        raw = {}
        for side, ns in (("a", self.lab.a), ("b", self.lab.b)):
            raw[f"netstat {side}"] = self.lab.ns(ns, ["cat", "/proc/net/netstat"],
                                                 check=False).stdout
        # ccexp's own namespace, the host's: a socket there (a build's) that meets the
        # pressure is counted there, and the pressure holds every namespace's sockets.
        for name, path in (("netstat host", "/proc/net/netstat"),
                           ("sockstat", "/proc/net/sockstat"),
                           ("tcp_mem", "/proc/sys/net/ipv4/tcp_mem")):
            try:
                with open(path) as f:
                    raw[name] = f.read()
            except OSError:
                raw[name] = ""
        limits = [int(x) for x in raw["tcp_mem"].split()]
        return {"time": time.time(), "raw": raw,
                "netstat": {side: netstat_counters(raw[f"netstat {side}"])
                            for side in ("a", "b", "host")},
                "mem_pages": sockstat_pages(raw["sockstat"]),
                "tcp_mem": limits if len(limits) == 3 else None}

    def save_tcp_memory(self, unit, before, after):
        """Writes both readings, raw, to tcpmem/UNIT.json; the parsed figures for runs.json."""
        folder = os.path.join(self.out, "tcpmem")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"{unit}.json")
        with open(path, "w") as f:
            json.dump({"before": before, "after": after}, f, indent=1)
        parsed = {k: {f: v for f, v in r.items() if f != "raw"}
                  for k, r in (("before", before), ("after", after))}
        return dict(parsed, file=rel(path, self.out))

    def cpu_start(self, what, pid):
        self.cpu_before[what] = cpu_snapshot(pid)

    def cpu_end(self, what, pid):
        self.cpu[what] = cpu_use(self.cpu_before.get(what), cpu_snapshot(pid))

    def ping(self):
        """The smallest RTT of a few pings across the path, ms, or None without ping."""
        if not shutil.which("ping"):
            return None
        r = self.lab.ns(self.lab.a, ["ping", "-n", "-q", "-c", str(PING_COUNT), "-i",
                                     str(PING_GAP_S), "-W", "2", B_ADDR], check=False)
        m = re.search(r"= ([\d.]+)/", r.stdout)
        return float(m.group(1)) if m else None

    def plan(self):
        """The flow time of every unit (a solo arm, a compete run), for the live line."""
        if self.exp.kind == "solo":
            return [f.duration_s for _ in range(self.exp.repeat) for f in self.exp.flows
                    for _ in ("relayed", "native")]
        return [self.compete_seconds()] * (self.exp.repeat * len(self.exp.arms))

    def compete_seconds(self):
        """Until the last flow ends: its start plus its duration, or its bytes at the path rate."""
        return max(f.start_s + (f.duration_s if f.bytes is None
                                else f.bytes * 8 / self.exp.path.rate_bps)
                   for _, _, f in self.exp.instances())

    def begin(self, r, what):
        self.progress.begin(f"{self.where}run {r} of {self.exp.repeat}: {what}")

    # -- solo

    def solo_arm(self, r, flow, label, arm):
        unit = f"r{r}-{label}-{arm}"
        self.begin(r, f"{label} {arm}")
        for attempt in range(1, SOLO_ATTEMPTS + 1):
            self.log(f"ccexp: run {r}: {label} {arm} ({flow.amount()})" +
                     (f", attempt {attempt}" if attempt > 1 else ""))
            entry, error = self.solo_attempt(r, flow, label, arm, unit)
            time.sleep(PAUSE_S)
            if error is None:
                self.manifest["runs"].append(entry)
                self.save_manifest()
                self.progress.done()
                return
            self.log(f"ccexp: {unit}: {error}")
        raise RunFailed(f"{unit} failed {SOLO_ATTEMPTS} times; the last: {error}")

    def solo_attempt(self, r, flow, label, arm, unit):
        """One arm; (entry, None), or (None, what failed) for a test that iperf3 could not
        run. A failure or an interrupt leaves the rest to the lab's cleanup."""
        lab, exp = self.lab, self.exp
        interval = max(0.1, exp.interval_ms / 1e3)  # iperf3's shortest interval
        iperf_json = os.path.join(self.out, "iperf3", f"{unit}.json")
        self.link_start(r)
        ping_ms = self.ping()  # for the base RTT, as in a compete run
        # A server of its own for every arm: one still busy with a test whose last words the
        # previous link took with it would turn this one away.
        server = lab.spawn(lab.b, ["iperf3", "-s", "-1", "-p", str(IPERF_PORT)],
                           stdout=open(os.path.join(self.out, "logs", f"{unit}-iperf3-server.log"),
                                       "w"), stderr=subprocess.STDOUT)
        lab.wait_listening(lab.b, IPERF_PORT, server, "the iperf3 server")
        relay = None
        if arm == "relayed":
            relay = self.start_relay(unit, [flow.algorithm], IPERF_PORT)
            target = ["-c", "127.0.0.1", "-p", str(relay[3][flow.algorithm])]
        else:
            target = ["-c", B_ADDR, "-p", str(IPERF_PORT), "-C", flow.algorithm]
        with open(iperf_json, "w") as f:
            client = lab.spawn(lab.a, ["iperf3"] + target + ["-t", f"{flow.duration_s:g}",
                                                             "-i", f"{interval:g}", "-J"],
                               stdout=f, stderr=subprocess.PIPE, text=True)
            self.progress.flows(flow.duration_s)
            try:
                client.wait(flow.duration_s + IPERF_SLACK_S)
            except subprocess.TimeoutExpired:
                raise RunFailed(f"iperf3 did not finish ({unit})")
            lab.procs.remove(client)
        error = json_error(iperf_json) or (f"iperf3 exited with {client.returncode}: "
                                           f"{client.stderr.read().strip()}"
                                           if client.returncode else None)
        if relay:
            self.stop_relay(relay[0], relay[1], relay[2], unit)
        self.wait_quiet(lab.b)
        lab.stop(server)
        link = self.link_stop(unit)
        if error:
            return None, error
        entry = {"run": r, "kind": "solo", "label": label, "algorithm": flow.algorithm,
                 "flow": flow.number, "arm": arm, "iperf3": rel(iperf_json, self.out),
                 "link": link, "cpu": self.cpu, "ping_ms": ping_ms,
                 "tcp_memory": self.tcp_memory}
        if relay:
            entry["trace"] = rel(relay[2], self.out)
        return entry, None

    def wait_quiet(self, ns):
        """Until the namespace has no established connection left (their last packets must
        cross the link before it stops), or WAIT_READY_S."""
        deadline = time.monotonic() + WAIT_READY_S
        while time.monotonic() < deadline:
            r = self.lab.ns(ns, ["ss", "-Htn", "state", "established"], check=False)
            if not r.stdout.strip():
                return
            time.sleep(0.1)

    # -- compete

    def compete(self, r, arm="relayed"):
        exp = self.exp
        unit = f"r{r}-compete" + ("-native" if arm == "native" else "")
        flows = exp.instances()
        algorithms = list(dict.fromkeys(f.algorithm for _, _, f in flows))
        self.begin(r, f"{len(flows)} flows compete ({', '.join(algorithms)}), {arm}")
        self.link_start(r)
        ping_ms = self.ping()
        if arm == "relayed":
            relay = self.start_relay(unit, algorithms, SINK_PORT)
            ports, trace = relay[3], relay[2]
        else:
            # Each sender's own socket runs its algorithm straight to the sink; ccexp samples
            # those sockets (ss) into a trace of the relay's format, for the same analysis.
            ports = {a: SINK_PORT for a in algorithms}
            trace = os.path.join(self.out, "traces", f"{unit}.jsonl")

        def entry(clients, complete):
            return {"run": r, "kind": "compete", "arm": arm, "trace": rel(trace, self.out),
                    "complete": complete, "ping_ms": ping_ms,
                    "flows": [{"flow": n, "label": label, "algorithm": f.algorithm,
                               "start_s": f.start_s, "client": clients[n]["client"],
                               "finished": clients[n]["finished"],
                               "listen_port": ports[f.algorithm]} for n, label, f in flows]}
        # Written before the flows run, so that the report of an interrupted run finds the
        # trace; the flows take their listener's pairs in order.
        self.manifest["runs"].append(entry({n: {"client": None, "finished": None}
                                            for n, _, _ in flows}, False))
        self.save_manifest()
        self.progress.flows(self.compete_seconds())
        if arm == "relayed":
            clients = self.run_flows(flows, ports, unit)
            self.stop_relay(relay[0], relay[1], relay[2], unit)
        else:
            sampler = SocketSampler(self.lab, trace, exp.interval_ms / 1e3)
            clients = self.run_flows(flows, ports, unit, host=B_ADDR, tick=sampler.poll)
            sampler.finish()
        self.wait_quiet(self.lab.b)
        link = self.link_stop(unit)
        self.manifest["runs"][-1] = dict(entry(clients, True), link=link, cpu=self.cpu,
                                         tcp_memory=self.tcp_memory)
        self.save_manifest()
        time.sleep(PAUSE_S)
        self.progress.done()

    def run_flows(self, flows, ports, unit, host="127.0.0.1", tick=None):
        """Starts each flow at its time and ends it after its duration (or when its bytes are
        through); learns each sender's local port, which names its pair in the trace. The
        native arm connects to host (the sink) with --cc; tick runs every round."""
        lab, logs = self.lab, os.path.join(self.out, "logs")
        state = {n: {"proc": None, "client": None, "finished": None, "bytes": f.bytes}
                 for n, _, f in flows}
        t0 = time.monotonic()
        pending = sorted(flows, key=lambda x: (x[2].start_s, x[0]))
        while True:
            now = time.monotonic() - t0
            while pending and pending[0][2].start_s <= now:
                n, label, f = pending.pop(0)
                argv = [self.bins["ccloadgen"], "throughput", f"{host}:{ports[f.algorithm]}"]
                if host != "127.0.0.1":
                    argv += ["--cc", f.algorithm]
                if f.bytes is None:
                    # The sender ends itself with a reset, dropping what it still buffers: the
                    # flow leaves the path at its time instead of draining megabytes of backlog.
                    argv += [str(ENDLESS_BYTES), "--seconds", f"{f.duration_s:g}"]
                else:
                    argv += [str(f.bytes)]
                state[n]["proc"] = lab.spawn(lab.a, argv, stdout=subprocess.DEVNULL,
                                             stderr=open(os.path.join(logs, f"{unit}-flow{n}.log"),
                                                         "w"))
                if f.bytes is None:
                    state[n]["end"] = f.start_s + f.duration_s + WAIT_READY_S
                else:
                    state[n]["end"] = f.start_s + max(
                        BYTES_FLOW_MIN_S,
                        BYTES_FLOW_SLACK * f.bytes * 8 / self.exp.path.rate_bps)
            running = [n for n in state if state[n]["proc"] is not None
                       and state[n]["finished"] is None]
            if any(state[n]["client"] is None for n in running):
                self.learn_ports(state, ports)
            for n in running:
                s = state[n]
                if s["proc"].poll() is not None:
                    s["finished"] = s["proc"].returncode == 0
                    lab.procs.remove(s["proc"])
                elif now >= s["end"]:  # overran its time or its limit
                    s["finished"] = False
                    lab.stop(s["proc"])
            if not pending and all(s["finished"] is not None for s in state.values()):
                return state
            if tick:
                tick()
            time.sleep(0.02)

    def learn_ports(self, state, ports):
        r = self.lab.ns(self.lab.a, ["ss", "-Htnp", "state", "established"], check=False)
        relay_ports = {str(p) for p in ports.values()}
        for line in r.stdout.splitlines():
            m = re.search(r"(\S+):(\d+)\s+\S+:(\d+)\s+users:\(\(\"[^\"]*\",pid=(\d+)", line)
            if not m or m.group(3) not in relay_ports:
                continue
            for s in state.values():
                if s["proc"] is not None and s["proc"].pid == int(m.group(4)):
                    s["client"] = f"{m.group(1)}:{m.group(2)}"


class SocketSampler:
    """The native arm's trace: every interval, ss -tin of the senders' sockets in namespace A
    (those to the sink), written as ccserver's trace records (open, dest samples, close), with
    the fields the analysis and the checks read."""

    FIELDS = {"bytes_acked": ("bytes_acked", 1), "minrtt": ("min_rtt_us", 1000),
              "busy": ("busy_us", 1000), "rwnd_limited": ("rwnd_limited_us", 1000),
              "cwnd": ("cwnd", 1), "snd_wnd": ("snd_wnd", 1), "notsent": ("notsent_bytes", 1),
              "delivered": ("delivered", 1), "mss": ("mss", 1)}

    def __init__(self, lab, path, interval_s):
        self.lab, self.path, self.interval = lab, path, interval_s
        self.file = open(path, "w")
        self.pairs = {}  # local address -> [pair number, last record]
        self.next = 0.0

    def poll(self):
        now = time.monotonic()
        if now < self.next:
            return
        self.next = now + self.interval
        r = self.lab.ns(self.lab.a, ["ss", "-Htin", "state", "established", "dst",
                                     f"{B_ADDR}:{SINK_PORT}"], check=False)
        stamp = time.time()
        seen = set()
        for local, info in self.parse(r.stdout):
            seen.add(local)
            if local not in self.pairs:
                self.pairs[local] = [len(self.pairs) + 1, None]
                # Seen first up to an interval after it opened: a bulk sender has been busy
                # since then, so its busy time dates the open.
                opened = stamp - info.get("busy_us", 0) / 1e6
                self.write({"event": "open", "pair": self.pairs[local][0], "time": opened,
                            "algo": info.pop("algo", "?"), "mode": "native", "client": local,
                            "dest": f"{B_ADDR}:{SINK_PORT}", "listen_port": SINK_PORT,
                            "interval_ms": round(self.interval * 1e3), "kernel_lacks": []})
            info.pop("algo", None)
            rec = {"event": "sample", "pair": self.pairs[local][0], "side": "dest",
                   "time": stamp, **info}
            self.pairs[local][1] = rec
            self.write(rec)
        for local, (number, last) in self.pairs.items():
            if local not in seen and last is not None and last["event"] == "sample":
                self.close(local)

    def close(self, local):
        number, last = self.pairs[local]
        rec = {k: v for k, v in last.items() if k not in ("side",)}
        rec.update({"event": "close", "time": time.time(), "reason": "closed"})
        self.pairs[local][1] = rec
        self.write(rec)

    def finish(self):
        self.poll()
        for local, (_, last) in list(self.pairs.items()):
            if last is not None and last["event"] == "sample":
                self.close(local)
        self.file.close()

    def write(self, rec):
        self.file.write(json.dumps(rec) + "\n")
        self.file.flush()

    @classmethod
    def parse(cls, text):
        """(local address, fields) per socket of ss -Htin: each socket is a line of addresses
        and a line of figures."""
        out, local = [], None
        for line in text.splitlines():
            addrs = re.match(r"\s*\d+\s+\d+\s+(\S+)\s+\S+", line)
            if addrs and not line.startswith(("\t", " " * 8)):
                local = addrs.group(1)
                continue
            if local is None:
                continue
            info = {}
            words = line.split()
            if words and re.fullmatch(r"[a-z0-9_]+", words[0]):
                info["algo"] = words[0]
            for word in words:
                key, _, value = word.partition(":")
                if key == "rtt":
                    info["srtt_us"] = round(float(value.split("/")[0]) * 1000)
                elif key == "retrans":
                    info["retrans"] = int(value.split("/")[-1])
                elif key in cls.FIELDS:
                    number = re.match(r"[\d.]+", value)
                    if number:
                        name, scale = cls.FIELDS[key]
                        info[name] = round(float(number.group()) * scale)
            out.append((local, info))
            local = None
        return out


def json_error(path):
    try:
        with open(path) as f:
            return json.load(f).get("error", "")
    except (OSError, ValueError):
        return ""


def tail(path, n=5):
    try:
        with open(path, errors="replace") as f:
            return " | ".join(f.read().strip().splitlines()[-n:])
    except OSError:
        return ""


def rel(path, base):
    return os.path.relpath(path, base)
