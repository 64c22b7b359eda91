#!/usr/bin/env bash
# An install puts exactly the expected files in place, and the server runs from them: the
# start script writes the built-in catalogue on a first start, serves an edited one as it is
# on the next, fills in the default port, and the installed ccctl talks to the server; the
# installed Python tools start from their installed package.
source "$(dirname "$0")/lib.sh"
need python3
root=$(stage_install)

installed=$(cd "$root" && find . ! -type d | sed 's|^\.||' | sort)
expected=$(expected_files | sort)
[ "$installed" = "$expected" ] ||
  fail "installed files differ from the expected ones:$(diff <(echo "$expected") <(echo "$installed") | sed 's/^/ /')"
for program in "$CCSERVER_SBINDIR/ccserver" "$CCSERVER_BINDIR/ccctl" "$CCSERVER_START"; do
  [ -x "$root$program" ] || fail "not executable: $program"
done

ccctl=$root$CCSERVER_BINDIR/ccctl
"$ccctl" --help >"$work/help" || fail "ccctl --help exited with $?"
grep -q '^commands:' "$work/help" || fail "ccctl --help printed: $(cat "$work/help")"

# The Python tools run from the package the install put beside them, not from the source tree.
for tool in $(script_tools); do
  name=$(basename "$tool")
  PYTHONDONTWRITEBYTECODE=1 "$root$CCSERVER_BINDIR/$name" --help >"$work/help" 2>&1 ||
    fail "the installed $name --help exited with $?: $(cat "$work/help")"
  grep -q "^usage: $name" "$work/help" || fail "the installed $name --help printed: $(cat "$work/help")"
done

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Starts the installed start script in DIR with ARGS; its PID is the server's (it execs).
start_server() { # DIR LOG ARGS...
  local dir=$1 log=$2
  shift 2
  (cd "$dir" && exec "$root$CCSERVER_START" "$@") >"$log" 2>&1 &
  server_pid=$!
  cleanup_pids+=("$server_pid")
}

wait_for_line() { # LOG TEXT
  local i
  for i in $(seq 100); do
    grep -qF -- "$2" "$1" && return 0
    if ! kill -0 "$server_pid" 2>/dev/null; then
      grep -qF -- "$2" "$1" && return 0
      fail "the server ended before \"$2\": $(cat "$1")"
    fi
    sleep 0.1
  done
  fail "no \"$2\" within 10 s: $(cat "$1")"
}

stop_server() {
  local i
  kill "$server_pid" 2>/dev/null || true
  for i in $(seq 50); do
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}

# First start in an empty folder: the built-in catalogue is written and served.
mkdir "$work/state"
port=$(free_port)
start_server "$work/state" "$work/first.log" "$port" -stats
wait_for_line "$work/first.log" "CControlServer: Ready..."
grep -q "Using the next 14 Congestion" "$work/first.log" || fail "no catalogue: $(cat "$work/first.log")"
[ -f "$work/state/cclist.xml" ] || fail "the first start wrote no cclist.xml"
"$ccctl" --server "127.0.0.1:$port" echo >"$work/echo" || fail "ccctl echo exited with $?"
grep -q "^echo from 127.0.0.1:$port in " "$work/echo" || fail "ccctl echo printed: $(cat "$work/echo")"
stop_server

# Next start: an edited catalogue (two algorithms left) is served, not replaced.
awk '!/<CongestionControl / || /ccName="(reno|cubic)"/' "$work/state/cclist.xml" >"$work/edited.xml"
cp "$work/edited.xml" "$work/state/cclist.xml"
start_server "$work/state" "$work/second.log" "$port"
wait_for_line "$work/second.log" "CControlServer: Ready..."
grep -q "Using the next 2 Congestion" "$work/second.log" || fail "edited catalogue not served: $(cat "$work/second.log")"
cmp -s "$work/edited.xml" "$work/state/cclist.xml" || fail "the second start replaced cclist.xml"
stop_server

# An empty port argument (the service's CCSERVER_PORT left empty) means the default port.
start_server "$work/state" "$work/default.log" ""
wait_for_line "$work/default.log" "Using port 10007"
stop_server

# The shipped options serve this host only: the control port takes 127.0.0.1, not 127.0.0.2.
env_file=$(find "$root" -path '*/default/ccserver')
[ -f "$env_file" ] || fail "no /etc/default/ccserver installed"
opts=$(. "$env_file" && echo "$CCSERVER_OPTS")
[ "$opts" = "-bind 127.0.0.1 -maxpairs 1000" ] || fail "shipped CCSERVER_OPTS: $opts"
port=$(free_port)
# shellcheck disable=SC2086 # the options split at blanks, as the service's ExecStart does
start_server "$work/state" "$work/shipped.log" "$port" $opts
wait_for_line "$work/shipped.log" "CControlServer: Ready..."
"$ccctl" --server "127.0.0.1:$port" echo >"$work/echo" || fail "ccctl echo on 127.0.0.1 exited with $?"
python3 -c 'import socket, sys; socket.create_connection(("127.0.0.2", int(sys.argv[1])), 5)' "$port" 2>/dev/null &&
  fail "the shipped options let 127.0.0.2 reach the control port"
stop_server
echo "installed: $(echo "$installed" | wc -l) files; served echo, both catalogues and the shipped options"
