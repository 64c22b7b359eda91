# Shared by the benchmark scripts (sourced after $bin is set): a scratch directory, the
# processes they start, free loopback ports, and ccservers holding a listener pair.
# Sets work (removed at exit) and pids (ended at exit, last started first).

work=$(mktemp -d)

pids=()
cleanup() {
  # Last started first: the control client goes before the server it holds listeners on.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  sleep 0.2
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Ports below the ephemeral range, where outgoing connections never take them; a port counts
# as free when no socket of any state uses it.
read -r eph_lo _ </proc/sys/net/ipv4/ip_local_port_range
port_base=$((eph_lo > 12000 ? eph_lo - 10000 : 2000))
free_port() {
  local p
  while :; do
    p=$((port_base + RANDOM % 9900))
    ss -Htan "sport = :$p" | grep -q . || { echo $p; return; }
  done
}
wait_port() {
  for _ in $(seq 100); do ss -Htln "sport = :$1" | grep -q . && return 0; sleep 0.05; done
  echo "nothing listens on $1" >&2; return 1
}
start() { "$@" & pids+=($!); }

# start_relay DIR DEST [ARGS...]: a ccserver running in DIR (ARGS after its port) with one reno
# listener pair whose accept side leads to DEST (IP:PORT), held open by ccctl. Sets relay_pid,
# accept_port and connect_port.
start_relay() {
  local dir=$1 dest=$2 ctl lo hold
  shift 2
  mkdir -p "$dir"
  ctl=$(free_port)
  (cd "$dir" && exec "$bin/relay/ccserver" "$ctl" "$@" >"$dir/ccserver.log") & pids+=($!)
  relay_pid=$!
  wait_port "$ctl"
  lo=$(free_port)
  mkfifo "$dir/hold"
  start bash -c "exec \"$bin/tools/ccctl\" --server 127.0.0.1:$ctl open --json --dest $dest --range $lo-$((lo + 50)) reno >\"$dir/ports.json\" <\"$dir/hold\""
  # Kept open for the whole run: ccctl holds the listeners until its input ends.
  exec {hold}>"$dir/hold"
  for _ in $(seq 100); do [ -s "$dir/ports.json" ] && break; sleep 0.05; done
  accept_port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["accept_port"])' "$dir/ports.json")
  connect_port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[0]["connect_port"])' "$dir/ports.json")
}

ulimit -n "$(ulimit -Hn)"
