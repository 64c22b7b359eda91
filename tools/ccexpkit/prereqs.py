"""What ccexp needs before it runs: an interpreter with matplotlib, the Debian packages of the
programs it starts, and the four binaries of this project (built by tools/build-exp.sh)."""
import importlib.util
import os
import shutil
import subprocess
import sys

DEBIAN_PYTHON = "/usr/bin/python3"
# Set in the environment of a re-executed ccexp, so that it never tries twice.
REEXEC_MARK = "CCEXP_REEXEC"
# The command each package provides, as ccexp looks for it.
PACKAGES = (("iperf3", "iperf3"), ("ip", "iproute2"), ("ss", "iproute2"), ("tc", "iproute2"),
            ("modprobe", "kmod"), ("ethtool", "ethtool"))
SYSTEM_PATH = os.environ.get("PATH", "") + ":/usr/sbin:/sbin:/usr/local/sbin"
BINARIES = ("ccserver", "ccctl", "cclink", "ccloadgen")
BUILD_DIR = "build-exp"


def has_matplotlib():
    return importlib.util.find_spec("matplotlib") is not None


def which(name):
    return shutil.which(name, path=SYSTEM_PATH)


def missing_packages():
    """The Debian packages of the commands (and matplotlib) that this machine lacks."""
    need = [pkg for cmd, pkg in PACKAGES if not which(cmd)]
    if not has_matplotlib() and not python_with_matplotlib():
        need.append("python3-matplotlib")
    return list(dict.fromkeys(need))


def install_packages(here, log):
    """Installs what is missing through tools/deps.sh (apt-get, as root); the rest is told."""
    need = missing_packages()
    deps = os.path.join(here, "deps.sh")
    if need and os.path.exists(deps) and which("apt-get") and os.geteuid() == 0:
        log(f"ccexp: installing {' '.join(need)} (tools/deps.sh)")
        subprocess.run(["bash", deps] + need, check=False, stdout=sys.stderr)
        need = missing_packages()
    return need


def python_with_matplotlib():
    """Debian's interpreter when it has matplotlib and is not the one running; else None."""
    if not os.access(DEBIAN_PYTHON, os.X_OK):
        return None
    if os.path.realpath(sys.executable) == os.path.realpath(DEBIAN_PYTHON):
        return None
    r = subprocess.run([DEBIAN_PYTHON, "-c", "import matplotlib"], capture_output=True)
    return DEBIAN_PYTHON if r.returncode == 0 else None


def reexec_for_matplotlib(script):
    """Runs ccexp again under an interpreter that has matplotlib, when this one lacks it (a
    pyenv or virtualenv python3 first on PATH); returns only when there is none."""
    if has_matplotlib() or os.environ.get(REEXEC_MARK):
        return
    other = python_with_matplotlib()
    if other:
        os.environ[REEXEC_MARK] = "1"
        sys.stdout.flush()
        sys.stderr.flush()
        os.execv(other, [other, script] + sys.argv[1:])


def matplotlib_advice():
    return (f"matplotlib is missing for {sys.executable}, so no charts: install it "
            f"(apt-get install python3-matplotlib) and run ccexp under {DEBIAN_PYTHON} "
            f"(tools/ccexp itself, not python3 tools/ccexp), then ccexp report DIR")


def build_dirs(here):
    """The build folders of the source tree ccexp sits in, the one ccexp builds itself last."""
    root = os.path.join(here, "..")
    if not os.path.exists(os.path.join(root, "CMakeLists.txt")):
        return []
    return [os.path.abspath(os.path.join(root, d)) for d in ("build", BUILD_DIR)]


def build(here, log):
    """tools/build-exp.sh: the four binaries in Release into build-exp/; True when it built."""
    script = os.path.join(here, "build-exp.sh")
    if not os.path.exists(script):
        return False
    log(f"ccexp: building {', '.join(BINARIES)} into {BUILD_DIR}/ (tools/build-exp.sh, about 150 s "
        "of CPU time)")
    return subprocess.run(["bash", script], stdout=sys.stderr).returncode == 0
