"""ccexp end to end: a short experiment on the real binaries over the emulated path, then what its
result folder holds; or a run interrupted halfway, which must leave no namespace or process.

    e2e.py solo|compete|interrupt --bin-dir BUILD --out DIR [--emulation auto|netem|cclink|none]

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
              "interrupt": "short-solo.toml"}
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


def run(args, before):
    cmd = [CCEXP, "run", os.path.join(HERE, EXPERIMENT[args.kind]), "--out", args.out,
           "--bin-dir", args.bin_dir, "--emulation", args.emulation]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=RUN_TIMEOUT_S)
    sys.stdout.write(r.stdout)
    sys.stderr.write(r.stderr)
    if r.returncode == 77:
        sys.exit(77)
    check(r.returncode == 0, f"ccexp exited with {r.returncode}")
    check("emulation used:" in r.stdout, "ccexp did not say which emulation it used")
    check(our_namespaces() == before, "namespaces left behind")
    with open(os.path.join(args.out, "figures.json")) as f:
        figures = json.load(f)
    with open(os.path.join(args.out, "summary.md")) as f:
        summary = f.read()
    with open(os.path.join(args.out, "experiment.toml")) as f:
        header = f.read()
    for what in ("# kernel: ", "# algorithms available: ", "# emulation: "):
        check(what in header, f"experiment.toml lacks '{what}'")
    shaped = args.emulation != "none"
    if args.kind == "solo":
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
    check("## Relayed against native" in summary and "| share of cubic (%) |" in summary,
          "summary.md lacks the comparison of the arms")
    check(os.path.getsize(os.path.join(args.out, "charts", "fairness-r1-native.png")) > 0,
          "no native chart")


def interrupt(args, before):
    cmd = [CCEXP, "run", os.path.join(HERE, EXPERIMENT[args.kind]), "--out", args.out,
           "--bin-dir", args.bin_dir, "--emulation", args.emulation]
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    inside, names = set(), {}
    deadline = time.monotonic() + 60
    # Wait until the first flow runs, noting every process inside the namespaces.
    while time.monotonic() < deadline and p.poll() is None:
        mine = our_namespaces() - before
        for ns in mine:
            r = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
            inside |= {int(x) for x in r.stdout.split()}
        # cclink runs outside the namespaces; its command line names them.
        inside |= {int(pid) for pid in os.listdir("/proc") if pid.isdigit()
                   and any(f" {ns} " in cmdline(int(pid)) for ns in mine)}
        names.update({pid: os.path.basename(cmdline(pid).split(" ")[0]) for pid in inside
                      if pid not in names})
        if any("iperf3" in cmdline(pid) and "-c" in cmdline(pid) for pid in inside):
            break
        time.sleep(0.1)
    if p.poll() is not None:
        out, err = p.communicate()
        sys.stdout.write(out)
        sys.stderr.write(err)
        if p.returncode == 77:
            sys.exit(77)
        raise Failed(f"ccexp ended before it could be interrupted (exit {p.returncode})")
    p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=60)
    sys.stderr.write(err)
    check(p.returncode == 130, f"ccexp exited with {p.returncode} after SIGINT")
    check(our_namespaces() == before, "namespaces left behind")
    alive = [pid for pid in inside if os.path.exists(f"/proc/{pid}")]
    check(not alive, f"processes left behind: {[cmdline(pid) for pid in alive]}")
    print(f"e2e: interrupted with {len(inside)} processes of the run; all gone: "
          f"{' '.join(sorted(names.values()))}")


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
        (interrupt if args.kind == "interrupt" else run)(args, before)
    except Failed as e:
        print(f"e2e: FAILED: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
