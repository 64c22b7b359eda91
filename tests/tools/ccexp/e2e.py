"""ccexp end to end: a short experiment or sweep on the real binaries over the emulated path, then
what its result folder holds; a run interrupted halfway, which must leave no namespace or process;
or a run killed with SIGKILL, whose leftovers ccexp clean must remove.

    e2e.py solo|compete|sweep|interrupt|clean --bin-dir BUILD --out DIR
           [--emulation auto|netem|cclink|none]

Exits 77 where ccexp does (no root, no network namespaces, no link emulation).
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CCEXP = os.path.join(HERE, "..", "..", "..", "tools", "ccexp")
EXPERIMENT = {"solo": "short-solo.toml", "compete": "short-compete.toml",
              "sweep": "short-sweep.toml", "interrupt": "short-solo.toml",
              "clean": "short-compete.toml"}
RUN_TIMEOUT_S = 240
# The path of the short experiments: what came through must look like it.
RATE_MBIT, RTT_MS = 10.0, 20.0


class Failed(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failed(what)


def our_namespaces():
    r = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True)
    return {line.split()[0] for line in r.stdout.splitlines() if line.startswith("ccexp-")}


def left_behind(pid):
    """The namespaces of the test's own ccexp (ccexp-PID-...), once it has ended: another
    ccexp may run beside the test on the same machine, even one killed on purpose whose
    namespaces wait for ccexp clean, and its namespaces are its own."""
    return {ns for ns in our_namespaces() if ns.startswith(f"ccexp-{pid}-")}


def run(args, before):
    cmd = [CCEXP, "run", os.path.join(HERE, EXPERIMENT[args.kind]), "--out", args.out,
           "--bin-dir", args.bin_dir, "--emulation", args.emulation]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = p.communicate(timeout=RUN_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        raise Failed(f"ccexp still ran after {RUN_TIMEOUT_S} s")
    sys.stdout.write(out)
    sys.stderr.write(err)
    if p.returncode == 77:
        sys.exit(77)
    check(p.returncode == 0, f"ccexp exited with {p.returncode}")
    check("emulation used:" in out, "ccexp did not say which emulation it used")
    check(not left_behind(p.pid), f"namespaces left behind: {left_behind(p.pid)}")
    figures = None
    if args.kind != "sweep":
        with open(os.path.join(args.out, "figures.json")) as f:
            figures = json.load(f)
    with open(os.path.join(args.out, "summary.md")) as f:
        summary = f.read()
    with open(os.path.join(args.out, "experiment.toml")) as f:
        header = f.read()
    for what in ("# kernel: ", "# algorithms available: ", "# emulation: "):
        check(what in header, f"experiment.toml lacks '{what}'")
    shaped = args.emulation != "none"
    if args.kind == "sweep":
        check_sweep(args, summary, shaped)
    elif args.kind == "solo":
        check_solo(args, figures, summary, shaped)
    else:
        check_compete(args, figures, summary, shaped)
    print("e2e: the result folder holds what it should")


def check_solo(args, figures, summary, shaped):
    labels = [row["label"] for row in figures["solo"]]
    check(labels == ["reno", "cubic"], f"solo rows {labels}")
    for row in figures["solo"]:
        for arm in ("relayed", "native"):
            mbit = row[f"{arm}_throughput_mbit"]["mean"]
            srtt = row[f"{arm}_srtt_median_ms"]["mean"]
            check(mbit and srtt, f"{row['label']} {arm}: no throughput or srtt")
            if shaped:
                # The path, not the machine, sets the pace and the round trip.
                check(0.5 * RATE_MBIT < mbit < 1.1 * RATE_MBIT,
                      f"{row['label']} {arm}: {mbit:.2f} Mbit/s on a {RATE_MBIT:g} Mbit/s path")
                check(srtt >= 0.9 * RTT_MS,
                      f"{row['label']} {arm}: srtt {srtt:.1f} ms on a {RTT_MS:g} ms path")
        check(row["ratio_throughput_mbit"]["mean"] is not None, "no throughput ratio")
        check(f"| {row['label']} " in summary, f"summary.md has no row for {row['label']}")
    check(os.path.getsize(os.path.join(args.out, "charts", "fidelity.png")) > 0, "no chart")
    traces = os.listdir(os.path.join(args.out, "traces"))
    check(sorted(traces) == ["r1-cubic-relayed.jsonl", "r1-reno-relayed.jsonl"],
          f"traces {traces}")


def check_compete(args, figures, summary, shaped):
    flows = figures["compete"]
    check(sorted(flows) == ["1 cubic", "2 cubic", "3 reno"], f"flows {sorted(flows)}")
    steady = [f["throughput_steady_mbit"]["mean"] for f in flows.values()]
    check(all(x and x > 0 for x in steady), f"steady throughputs {steady}")
    if shaped:
        check(sum(steady) < 1.1 * RATE_MBIT, f"the flows got {sum(steady):.2f} Mbit/s together")
    jain = figures["jain"]["mean"]
    check(jain is not None and 1 / 3 <= jain <= 1, f"Jain's index {jain}")
    check("Jain's fairness index over the steady state" in summary, "summary.md lacks Jain")
    check(flows["3 reno"]["duration_s"]["mean"] > 0, "the byte-count flow has no duration")
    check(not any("did not finish" in n for n in figures["notes"]), str(figures["notes"]))
    check(os.path.getsize(os.path.join(args.out, "charts", "fairness-r1.png")) > 0, "no chart")
    # The run was checked; whether it passed depends on the machine's load, not on ccexp.
    checks = figures["runs"][0]["checks"]
    names = {(c["subject"], c["name"]) for c in checks}
    for want in (("run 1 flow 3 reno", "sample coverage"),
                 ("run 1 flow 1 cubic", "receiver-limited"),
                 ("run 1 all flows", "throughput at most the path rate"),
                 ("run 1", "relay CPU not saturated"), ("run 1", "relay not starved")):
        check(want in names, f"no check {want}: {sorted(names)}")
    if figures["environment"].get("emulation_name") == "cclink":
        check(("run 1", "link a->b largest delay error") in names, "no link check")
    check("## Checks" in summary and "Base RTT of the queueing delay" in summary,
          "summary.md lacks the checks or the base RTT")
    # The native arm: the same flows without the relay, sampled by ccexp, compared.
    native = figures["native"]["compete"]
    check(sorted(native) == sorted(flows), f"native flows {sorted(native)}")
    got = [f["throughput_steady_mbit"]["mean"] for f in native.values()]
    check(all(x and x > 0 for x in got), f"native steady throughputs {got}")
    if shaped:
        check(sum(got) < 1.1 * RATE_MBIT, f"the native flows got {sum(got):.2f} Mbit/s together")
    # A row of a run that failed a check carries its mark after the figure's name.
    check("## Relayed against native" in summary and "| share of cubic (%)" in summary,
          "summary.md lacks the comparison of the arms")
    check(os.path.getsize(os.path.join(args.out, "charts", "fairness-r1-native.png")) > 0,
          "no native chart")


def check_sweep(args, summary, shaped):
    with open(os.path.join(args.out, "sweep.json")) as f:
        points = json.load(f)["points"]
    check([p["label"] for p in points] == ["buffer 0.5bdp", "buffer 2bdp"], f"points {points}")
    queueing = []
    for p in points:
        check(f"| [{p['label']}]({p['folder']}/summary.md)" in summary,  # then a mark, maybe
              f"summary.md has no row for {p['label']}")
        with open(os.path.join(args.out, p["folder"], "figures.json")) as f:
            flows = json.load(f)["compete"]
        queueing.append(max(f["queueing_mean_ms"]["mean"] for f in flows.values()))
    if shaped:
        # Each point ran on its own buffer: four times the queue, clearly more delay.
        check(queueing[1] > 1.5 * queueing[0], f"queueing delay {queueing} ms")
    check(os.path.getsize(os.path.join(args.out, "charts", "sweep.png")) > 0, "no sweep chart")


def kill_and_clean(args, before):
    """SIGKILL leaves everything behind; ccexp clean must remove it all."""
    cmd = [CCEXP, "run", os.path.join(HERE, EXPERIMENT[args.kind]), "--out", args.out,
           "--bin-dir", args.bin_dir, "--emulation", args.emulation, "--quiet"]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    left = watch_until_flows(p, before, lambda argv: "throughput" in argv)
    p.kill()
    p.wait()
    check(left_behind(p.pid), "the killed run left no namespace to clean")
    r = subprocess.run([CCEXP, "clean"], capture_output=True, text=True, timeout=60)
    sys.stdout.write(r.stdout)
    check(r.returncode == 0, f"ccexp clean exited with {r.returncode}: {r.stderr}")
    check(not left_behind(p.pid), f"namespaces left after ccexp clean: {left_behind(p.pid)}")
    alive = [pid for pid in left if os.path.exists(f"/proc/{pid}")]
    check(not alive, f"processes left after ccexp clean: {[cmdline(pid) for pid in alive]}")
    check("removed namespace" in r.stdout, "ccexp clean did not say what it removed")
    again = subprocess.run([CCEXP, "clean"], capture_output=True, text=True, timeout=60)
    check(again.returncode == 0 and "nothing to clean" in again.stdout, again.stdout)
    print(f"e2e: killed with {len(left)} processes of the run; ccexp clean removed them all")


def watch_until_flows(p, before, is_flow):
    """{PID: program} of every process of the run's namespaces (and its cclink) until a flow
    runs."""
    inside = {}
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and p.poll() is None:
        mine = {ns for ns in our_namespaces() - before if ns.startswith(f"ccexp-{p.pid}-")}
        pids = set()
        for ns in mine:
            r = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
            pids |= {int(x) for x in r.stdout.split()}
        # cclink runs outside the namespaces; its command line names them.
        pids |= {int(pid) for pid in os.listdir("/proc") if pid.isdigit()
                 and any(f" {ns} " in cmdline(int(pid)) for ns in mine)}
        inside.update({pid: os.path.basename(cmdline(pid).split(" ")[0]) for pid in pids
                       if pid not in inside})
        if any(is_flow(cmdline(pid)) for pid in pids):
            return inside
        time.sleep(0.1)
    out, err = p.communicate()
    sys.stdout.write(out)
    sys.stderr.write(err)
    if p.returncode == 77:
        sys.exit(77)
    raise Failed(f"ccexp ended before its flows ran (exit {p.returncode})")


def interrupt(args, before):
    cmd = [CCEXP, "run", os.path.join(HERE, EXPERIMENT[args.kind]), "--out", args.out,
           "--bin-dir", args.bin_dir, "--emulation", args.emulation]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    inside = watch_until_flows(p, before, lambda argv: "iperf3" in argv and "-c" in argv)
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=60)
    sys.stderr.write(err)
    check(p.returncode == 130, f"ccexp exited with {p.returncode} after SIGINT")
    check(not left_behind(p.pid), f"namespaces left behind: {left_behind(p.pid)}")
    alive = [pid for pid in inside if os.path.exists(f"/proc/{pid}")]
    check(not alive, f"processes left behind: {[cmdline(pid) for pid in alive]}")
    # What ran so far is reported on.
    r = subprocess.run([CCEXP, "report", args.out], capture_output=True, text=True, timeout=120)
    check(r.returncode == 0, f"ccexp report after the interrupt exited with {r.returncode}: "
                             f"{r.stderr}")
    check(os.path.exists(os.path.join(args.out, "summary.md")), "no summary.md")
    check("matplotlib" not in r.stdout, f"report: {r.stdout}")
    print(f"e2e: interrupted with {len(inside)} processes of the run; all gone: "
          f"{' '.join(sorted(inside.values()))}")


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=sorted(EXPERIMENT))
    ap.add_argument("--bin-dir", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--emulation", default="auto")
    args = ap.parse_args()
    shutil.rmtree(args.out, ignore_errors=True)
    if os.geteuid() != 0 or not shutil.which("ip"):
        print("SKIP: needs root and ip (iproute2) to make network namespaces")
        return 77
    before = our_namespaces()
    try:
        {"interrupt": interrupt, "clean": kill_and_clean}.get(args.kind, run)(args, before)
    except Failed as e:
        print(f"e2e: FAILED: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
