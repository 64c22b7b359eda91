# Shared by the packaging tests: skips, failures, a staged install of the build and the paths
# it puts things at. CMake passes the build's folders and install paths in the environment.
set -euo pipefail

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
need() {
  local tool
  for tool in "$@"; do command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"; done
}

work=$(mktemp -d)
cleanup_pids=()
cleanup() {
  local pid
  for pid in "${cleanup_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# The files that an install puts in place, below the install prefix's paths.
expected_files() {
  printf '%s\n' "$CCSERVER_SBINDIR/ccserver" "$CCSERVER_BINDIR/ccctl" "$CCSERVER_BINDIR/cclink" \
    "$CCSERVER_START" \
    "$CCSERVER_UNIT" "$CCSERVER_ENV_FILE" "$CCSERVER_MANDIR/man8/ccserver.8.gz" \
    "$CCSERVER_MANDIR/man1/ccctl.1.gz"
  local tool
  for tool in $(script_tools); do echo "$CCSERVER_BINDIR/$(basename "$tool")"; done
  # The Python tools' package.
  local module
  for module in "$CCSERVER_SOURCE_DIR"/tools/ccexpkit/*.py; do
    [ -f "$module" ] && echo "$CCSERVER_DATADIR/ccserver/python/ccexpkit/$(basename "$module")"
  done
}

# The executable scripts tools/cc* (the Python tools), which install beside ccctl.
script_tools() {
  local tool
  for tool in "$CCSERVER_SOURCE_DIR"/tools/cc*; do
    if [ -f "$tool" ] && [ -x "$tool" ] && [ "$(head -c 2 "$tool")" = '#!' ]; then
      echo "$tool"
    fi
  done
}

# Installs the build below $work/root; prints that folder.
stage_install() {
  DESTDIR="$work/root" cmake --install "$CCSERVER_BUILD_DIR" >/dev/null
  echo "$work/root"
}
