"""ccexp's command line (run, check, report, clean), its exit codes and its signals: a signal
ends the runs in order, and the cleanup that follows runs to its end."""
import argparse
import json
import os
import shutil
import signal
import sys

from . import clean, prereqs, sweep, sweepreport
from .analysis import failed_checks
from .errors import Interrupted, RunFailed, Skip
from .experiment import SWEEP_FIELDS, ConfigError, load_experiment
from .lab import check_algorithms, environment
from .progress import Progress
from .report import write_report
from .runner import Runner

EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_SKIP, EXIT_INTERRUPTED = 0, 1, 2, 77, 130

# The launcher, tools/ccexp: beside this package in the source tree; an installed one (in bin/,
# the package under share/ccserver/python) tells main() where it is. Its folder holds ccplot,
# deps.sh and build-exp.sh, and is where the source tree's build folders are found from.
SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "ccexp")
HERE = os.path.dirname(SCRIPT)


def find_program(name, bin_dir, subdirs, elsewhere=True):
    """name in the build folder's subdirs, else (elsewhere) next to this script or on PATH."""
    dirs = [os.path.join(bin_dir, d) for d in subdirs] if bin_dir else []
    dirs += [HERE] if elsewhere else []
    for d in dirs:
        path = os.path.join(d, name)
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
    if not elsewhere:
        return None
    return shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/usr/local/sbin")


def find_programs(args, exp, log):
    """The binaries: from --bin-dir, else the first build folder of this source tree that has
    them all (build/, then build-exp/, which ccexp builds itself when none has), else PATH."""
    need = ["ccserver", "ccctl"] + (["ccloadgen"] if exp.kind == "compete" else [])

    def lookup(bin_dir, elsewhere=True):
        subdirs = {"ccserver": ["relay", "."], "ccctl": ["tools", "."],
                   "ccloadgen": ["bench", "."], "cclink": ["relay", "tools/cclink", "tools", "."]}
        bins = {n: find_program(n, bin_dir, d, elsewhere) for n, d in subdirs.items()}
        bins["cclink"] = args.cclink or bins["cclink"]
        return bins

    def has(bins, names):
        return all(bins[n] for n in names)

    if args.bin_dir:
        bins = lookup(args.bin_dir)
    else:
        # The source tree's own builds, one whole set from one folder; else what is installed.
        found = [lookup(d, elsewhere=False) for d in prereqs.build_dirs(HERE)]
        bins = next((b for b in found if has(b, need + ["cclink"])), None) or \
            next((b for b in found if has(b, need)), None)
        if bins is None and found:
            if not prereqs.build(HERE, log):
                raise RunFailed("tools/build-exp.sh failed (its output is above)")
            bins = lookup(prereqs.build_dirs(HERE)[-1], elsewhere=False)
        bins = bins if bins and has(bins, need) else lookup(None)
    missing = [n for n in need if not bins[n]]
    if missing:
        raise RunFailed(f"cannot find {', '.join(missing)}: build them (bash tools/build-exp.sh) "
                        f"or give --bin-dir BUILD")
    return bins


def prepare(exp, log):
    """The packages of the programs ccexp starts, and an interpreter with matplotlib."""
    missing = prereqs.install_packages(HERE, log)
    prereqs.reexec_for_matplotlib(SCRIPT)
    if exp.kind == "solo" and "iperf3" in missing:
        raise RunFailed("iperf3 is missing (apt-get install iperf3)")
    if missing:
        log(f"ccexp: missing, carrying on without: {' '.join(missing)}")


class UsageError(Exception):
    """A bad argument: exit 2."""


def cmd_run(args):
    exp = load_experiment(args.experiment)
    if os.path.exists(args.out) and (not os.path.isdir(args.out) or os.listdir(args.out)):
        raise UsageError(f"{args.out} is not an empty folder: give a new one")
    prepare(exp, print)
    check_algorithms(exp)
    progress = Progress(exp.name, [], quiet=args.quiet)
    bins = find_programs(args, exp, progress.log)
    os.makedirs(args.out, exist_ok=True)
    progress.start()
    try:
        if exp.sweep:
            emulation, main_chart, results = run_sweep(args, exp, bins, progress)
            notes = []
        else:
            runner = Runner(exp, args.out, bins, args.emulation, progress)
            progress.plan = runner.plan()
            run_point(runner)
            emulation = runner.link.describe()
            progress.stop()
            results = [write_report(args.out, find_ccplot(), strict=args.strict)]
            main_chart, notes = results[0]["main_chart"], results[0]["notes"]
    finally:
        progress.stop()
    print(f"ccexp: emulation used: {emulation}")
    code = report_outcome(notes, [c for r in results for c in failed_checks(r)], args.strict)
    print(f"ccexp: done: {os.path.join(args.out, 'summary.md')}" +
          (f", main chart {main_chart}" if main_chart else " (no chart)"))
    return code


def run_point(runner):
    try:
        runner.run()
    finally:
        with ignoring_signals():
            runner.lab.cleanup()
            work = getattr(runner.lab, "work", None)
            if work and os.path.isdir(work) and not os.listdir(work):
                os.rmdir(work)


def run_sweep(args, exp, bins, progress):
    """Every point of the grid into points/pN-.../ of the result folder, then the sweep's
    summary.md and charts; returns the emulation used and the main chart."""
    grid = sweep.points(exp)
    env = environment()

    def header(emulation):
        with open(os.path.join(args.out, "experiment.toml"), "w") as f:
            f.write("\n".join([f"# A sweep run by ccexp on {env['date']}",
                               f"# kernel: {env['kernel']}",
                               f"# algorithms available: {env['algorithms_available']}",
                               f"# emulation: {emulation}",
                               f"# command: {' '.join(sys.argv)}"]) + "\n\n" + exp.text)
    header("not yet chosen (each point's experiment.toml tells its own)")
    sweep_doc = {"points": [{"point": pt, "label": sweep.label(pt),
                             "folder": os.path.join("points", sweep.folder(n, pt))}
                            for n, pt in enumerate(grid, 1)]}
    runners = []
    for n, entry in enumerate(sweep_doc["points"], 1):
        point_exp = sweep.apply(exp, entry["point"], SWEEP_FIELDS)
        runners.append(Runner(point_exp, os.path.join(args.out, entry["folder"]), bins,
                              args.emulation, progress, point=entry["point"],
                              where=f"point {n} of {len(grid)} ({entry['label']}), "))
    progress.plan = [s for r in runners for s in r.plan()]

    def save():  # before any point runs: ccexp report makes the points that did run
        with open(os.path.join(args.out, "sweep.json"), "w") as f:
            json.dump(sweep_doc, f, indent=1)
    save()
    for runner in runners:
        os.makedirs(runner.out)
        run_point(runner)
        sweep_doc["emulation"] = emulation = runner.link.describe()
        sweep_doc["emulation_name"] = runner.link.name
        save()
        header(emulation)
    progress.stop()
    results = [write_report(runner.out, find_ccplot(), strict=args.strict) for runner in runners]
    return emulation, sweepreport.write_report(args.out, sweep_doc, args.strict), results


def cmd_report(folder, strict):
    """ccexp report: a sweep's points and its summary, or one result folder."""
    sweep_file = os.path.join(folder, "sweep.json")
    if not os.path.exists(sweep_file):
        return write_report(folder, find_ccplot(), strict=strict)
    with open(sweep_file) as f:
        sweep_doc = json.load(f)
    notes, failed = [], []
    for entry in sweep_doc["points"]:
        point = os.path.join(folder, entry["folder"])
        if os.path.exists(os.path.join(point, "runs.json")):
            result = write_report(point, find_ccplot(), strict=strict)
            notes += [f"{entry['label']}: {n}" for n in result["notes"]]
            failed += failed_checks(result)
    return {"notes": notes, "failed": failed,
            "main_chart": sweepreport.write_report(folder, sweep_doc, strict)}


def report_outcome(notes, failed, strict):
    """Notes and failed checks on stdout; with strict, exit 1 when a check failed."""
    for note in notes:
        print(f"ccexp: note: {note}")
    for check in failed:
        print(f"ccexp: check failed: {check.line()}")
    return EXIT_FAILED if strict and failed else EXIT_OK


def find_ccplot():
    path = os.path.join(HERE, "ccplot")
    if os.path.isfile(path) and os.access(path, os.X_OK):
        return path
    return shutil.which("ccplot")


class ignoring_signals:
    """Cleanup runs to its end: a second Ctrl-C must not leave namespaces behind."""

    def __enter__(self):
        self.old = {s: signal.signal(s, signal.SIG_IGN) for s in STOP_SIGNALS}

    def __exit__(self, *exc):
        for s, h in self.old.items():
            signal.signal(s, h)


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def on_signal(signum, frame):
    raise Interrupted(signal.Signals(signum).name)


def main(argv=None, script=None):
    """script: the launcher that runs, where it is not the source tree's tools/ccexp."""
    global SCRIPT, HERE
    if script:
        SCRIPT, HERE = script, os.path.dirname(script)
    ap = argparse.ArgumentParser(
        prog="ccexp", description="Congestion-control experiments through ccserver over an "
                                  "emulated path (docs/EXPERIMENTS.md).",
        epilog="exit codes: 0 done, 1 a run failed, 2 bad arguments or experiment file, 77 this "
               "machine cannot run it, 130 interrupted")
    sub = ap.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run", help="run an experiment")
    run.add_argument("experiment", metavar="EXPERIMENT.toml")
    run.add_argument("--out", required=True, metavar="DIR", help="the result folder (new)")
    run.add_argument("--bin-dir", metavar="BUILD",
                     help="the build folder with relay/ccserver, tools/ccctl, bench/ccloadgen "
                          "(default: build/ or build-exp/ of the source tree, which ccexp "
                          "builds when neither has them; else PATH)")
    run.add_argument("--emulation", choices=("auto", "netem", "cclink", "none"), default="auto",
                     help="auto: netem where the kernel has it, else cclink; none: a bare veth "
                          "pair, for checking the set-up only")
    run.add_argument("--cclink", metavar="PATH", help="the cclink binary")
    run.add_argument("--quiet", action="store_true",
                     help="no live line (experiment, run, flow time, time left)")
    strict = ("leave the runs that fail a check out of the means, and exit 1 when any check "
              "failed")
    run.add_argument("--strict", action="store_true", help=strict)
    check = sub.add_parser("check", help="read an experiment file and print it with defaults")
    check.add_argument("experiment", metavar="EXPERIMENT.toml")
    report = sub.add_parser("report", help="tables and charts again from a result folder")
    report.add_argument("dir", metavar="DIR")
    report.add_argument("--strict", action="store_true", help=strict)
    sub.add_parser("clean", help="remove the namespaces, cclink processes and TUN devices that "
                                 "killed runs left behind")
    args = ap.parse_args(argv)
    for s in STOP_SIGNALS:
        signal.signal(s, on_signal)
    try:
        if args.command == "check":
            exp = load_experiment(args.experiment)
            check_algorithms(exp)
            print(exp.describe())
            return EXIT_OK
        if args.command == "report":
            prereqs.reexec_for_matplotlib(SCRIPT)
            result = cmd_report(args.dir, args.strict)
            failed = result["failed"] if "failed" in result else failed_checks(result)
            code = report_outcome(result["notes"], failed, args.strict)
            print(f"ccexp: done: {os.path.join(args.dir, 'summary.md')}" +
                  (f", main chart {result['main_chart']}" if result["main_chart"] else
                   " (no chart)"))
            return code
        if args.command == "clean":
            if os.geteuid() != 0:
                raise Skip("needs root to remove network namespaces")
            clean.clean()
            return EXIT_OK
        return cmd_run(args)
    except ConfigError as e:
        print(e, file=sys.stderr)
        return EXIT_USAGE
    except UsageError as e:
        print(f"ccexp: {e}", file=sys.stderr)
        return EXIT_USAGE
    except OSError as e:
        print(f"ccexp: {e.filename or ''}: {e.strerror}", file=sys.stderr)
        return EXIT_FAILED
    except Skip as e:
        print(f"SKIP: {e}", file=sys.stderr)
        return EXIT_SKIP
    except RunFailed as e:
        print(f"ccexp: {e}", file=sys.stderr)
        return EXIT_FAILED
    except Interrupted as e:
        print(f"ccexp: interrupted ({e}); namespaces and processes removed" +
              (f"; the runs so far: ccexp report {args.out}" if args.command == "run" else ""),
              file=sys.stderr)
        return EXIT_INTERRUPTED
