#!/usr/bin/env bash
# Compares ccserver with direct TCP, socat and haproxy on loopback, in one run.
#   bash bench/compare.sh [--short|--full] [--out DIR]
# Every metric is the median of the rounds; ratios are to direct, measured in the same round.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

mode=short
out=$root/build-bench/results
while [ $# -gt 0 ]; do
  case $1 in
    --short) mode=short ;;
    --full) mode=full ;;
    --out) out=$2; shift ;;
    *) echo "usage: bash bench/compare.sh [--short|--full] [--out DIR]" >&2; exit 2 ;;
  esac
  shift
done

# pause: how long the relay gets to settle (after a run, before reading its memory).
if [ $mode = short ]; then
  rounds=5 bytes=$((256 << 20)) rtt_count=1000 cps_seconds=0.25 idle=100 pause=0.1
else
  rounds=7 bytes=$((2 << 30)) rtt_count=20000 cps_seconds=3 idle=1000 pause=0.3
fi

bash tools/deps.sh cmake g++ make socat haproxy python3 python3-matplotlib procps
# Debian's interpreter, which has the Debian packages (a python3 earlier on PATH may not).
py=/usr/bin/python3
bash tools/build.sh build-bench -DCCSERVER_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
bin=$root/build-bench
mkdir -p "$out"
source bench/common.sh

sink=$(free_port); start "$bin/bench/ccloadgen" server "$sink"
sink_ar=$(free_port); start "$bin/bench/ccloadgen" server "$sink_ar" --skip 12
wait_port "$sink"; wait_port "$sink_ar"

# ccserver with one reno pair whose accept side leads to the header-skipping sink.
start_relay "$work" "127.0.0.1:$sink_ar"
cc_pid=$relay_pid ar_port=$accept_port cr_port=$connect_port

socat_port=$(free_port)
start socat -b 65536 "TCP-LISTEN:$socat_port,bind=127.0.0.1,fork,reuseaddr,backlog=4096" "TCP:127.0.0.1:$sink"
socat_pid=${pids[-1]}

# haproxy reserves descriptors per connection (two sockets, splice pipes) plus its own: stay
# inside our limit.
hap_maxconn=$(( ($(ulimit -n) - 200) / 5 ))
[ $hap_maxconn -gt 20000 ] && hap_maxconn=20000
haproxy_conf() { # port splice
  cat <<EOF
global
  maxconn $hap_maxconn
defaults
  mode tcp
  timeout connect 5s
  timeout client 1h
  timeout server 1h
frontend f
  bind 127.0.0.1:$1
  maxconn $hap_maxconn
  default_backend b
$([ "$2" = yes ] && printf '  option splice-request\n  option splice-response\n')
backend b
  server s 127.0.0.1:$sink maxconn $hap_maxconn
EOF
}
hap_port=$(free_port); haproxy_conf "$hap_port" no >"$work/hap.cfg"
start haproxy -f "$work/hap.cfg" -db; hap_pid=${pids[-1]}
haps_port=$(free_port); haproxy_conf "$haps_port" yes >"$work/haps.cfg"
start haproxy -f "$work/haps.cfg" -db; haps_pid=${pids[-1]}
# The simplest relay (blocking, a thread per direction): what copying through user space costs
# on this machine before any relay's own design comes in.
bare_port=$(free_port); start "$bin/bench/ccloadgen" relay "$bare_port" "127.0.0.1:$sink"
bare_pid=${pids[-1]}
wait_port "$socat_port"; wait_port "$hap_port"; wait_port "$haps_port"; wait_port "$bare_port"

# name target-port via relay-pid
scenarios=(
  "direct 127.0.0.1:$sink - -"
  "ccserver-ar 127.0.0.1:$ar_port - $cc_pid"
  "ccserver-cr 127.0.0.1:$cr_port 127.0.0.1:$sink $cc_pid"
  "socat 127.0.0.1:$socat_port - $socat_pid"
  "haproxy 127.0.0.1:$hap_port - $hap_pid"
  "haproxy-splice 127.0.0.1:$haps_port - $haps_pid"
  "bare-relay 127.0.0.1:$bare_port - $bare_pid"
)

cpu_ticks() { # user+system of a process and its reaped children
  [ "$1" = - ] && { echo 0; return; }
  awk '{print $14 + $15 + $16 + $17}' "/proc/$1/stat"
}
rss_tree_kib() { # proportional set size (pages shared between processes count once) of a
                # process and its children: socat forks one per connection
  [ "$1" = - ] && { echo 0; return; }
  local files=(/proc/"$1"/smaps_rollup) p
  for p in $(pgrep -P "$1" || true); do files+=(/proc/"$p"/smaps_rollup); done
  # A child may end meanwhile: read what is still there.
  cat "${files[@]}" 2>/dev/null | awk '/^Pss:/ {kib += $2} END {print kib + 0}' || true
}
hz=$(getconf CLK_TCK)
results=$out/raw.tsv
echo -e "round\tscenario\tmetric\tvalue" >"$results"
record() { echo -e "$1\t$2\t$3\t$4" >>"$results"; }

for round in $(seq "$rounds"); do
  for s in "${scenarios[@]}"; do
    read -r name target via pid <<<"$s"
    viaopt=(); [ "$via" != - ] && viaopt=(--via "$via")
    c0=$(cpu_ticks "$pid")
    bps=$("$bin/bench/ccloadgen" throughput "$target" "$bytes" "${viaopt[@]}" | awk '{print $2}')
    sleep "$pause"
    c1=$(cpu_ticks "$pid")
    record "$round" "$name" throughput_Bps "$bps"
    record "$round" "$name" cpu_s_per_GiB "$(awk -v t="$((c1 - c0))" -v hz="$hz" -v b="$bytes" \
      'BEGIN {print t / hz / (b / 2^30)}')"
    "$bin/bench/ccloadgen" rtt "$target" "$rtt_count" "${viaopt[@]}" | while read -r k v; do record "$round" "$name" "$k" "$v"; done
    for clients in 1 8; do
      cps=$("$bin/bench/ccloadgen" cps "$target" $clients "$cps_seconds" "${viaopt[@]}" | awk '{print $2}')
      record "$round" "$name" "cps_$clients" "$cps"
    done
    if [ "$pid" != - ]; then
      r0=$(rss_tree_kib "$pid")
      coproc IDLE { exec "$bin/bench/ccloadgen" idle "$target" "$idle" "${viaopt[@]}"; }
      read -r _ _ <&"${IDLE[0]}"
      sleep "$pause"
      r1=$(rss_tree_kib "$pid")
      eval "exec ${IDLE[1]}>&-"
      wait "$IDLE_PID" || true
      record "$round" "$name" rss_KiB_per_idle_conn "$(awk -v d="$((r1 - r0))" -v n="$idle" \
        'BEGIN {print d / n}')"
    fi
    sleep "$pause" # let closed connections settle
  done
  echo "round $round of $rounds done" >&2
done

"$py" bench/report.py "$results" "$out" "$mode"
echo "results: $out/report.md $out/summary.tsv $out/chart.png"
