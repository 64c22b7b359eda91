#!/usr/bin/env bash
# Measures cclink, the user-space link emulator: two network namespaces joined by it, an iperf3
# TCP transfer from one to the other, and ping with and without that load. Per case it reports
# the throughput against the asked rate, the RTT against twice the one-way delay, and cclink's
# own delay error (how late each packet reached the far end against its schedule), next to the
# machine's floor measured during the same transfer: how late a real-time thread like cclink's
# wakes from an absolute sleep (ccloadgen wake).
#
#   bash bench/link.sh [--seconds N] [--bin-dir DIR] [--out DIR] [--queue-log] [CASE...]
#
# A CASE is RATE/DELAY/QUEUE, e.g. 100mbit/10ms/1000 (the default cases: 100mbit/10ms/1000 and
# 20mbit/20ms/1000). --queue-log runs cclink with its queue log, to measure what the sampling
# costs. Needs root; exit code 77 means the machine cannot run it (reason printed).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=10 bin="" out=$root/build-bench/link queue_log=0
cases=()
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift ;;
    --bin-dir) bin=$2; shift ;;
    --out) out=$2; shift ;;
    --queue-log) queue_log=1 ;;
    -*) sed -n '2,13p' "$0" >&2; exit 2 ;;
    *) cases+=("$1") ;;
  esac
  shift
done
[ ${#cases[@]} -gt 0 ] || cases=(100mbit/10ms/1000 20mbit/20ms/1000)

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root to make network namespaces"
bash tools/deps.sh cmake g++ make iproute2 iperf3 iputils-ping python3 >/dev/null
if [ -z "$bin" ]; then
  cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCCSERVER_TESTS=OFF >/dev/null
  cmake --build build-bench --target cclink ccloadgen -j"$(nproc)" >/dev/null
  bin=$root/build-bench
fi
cclink=$bin/tools/cclink
loadgen=$bin/bench/ccloadgen
[ -x /dev/net/tun ] || [ -c /dev/net/tun ] || skip "no /dev/net/tun"

a=cclb-a-$$ b=cclb-b-$$ addr_a=10.77.7.1 addr_b=10.77.7.2
work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for ns in "$a" "$b"; do
    for p in $(ip netns pids "$ns" 2>/dev/null || true); do kill -9 "$p" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$a" 2>/dev/null || skip "cannot make network namespaces here"
ip netns add "$b" || skip "cannot make network namespaces here"
ip -n "$a" link set lo up
ip -n "$b" link set lo up

# ping's per-reply times, one a line, to a file.
ping_times() { # file count
  ip netns exec "$a" ping -n -c "$2" -i 0.05 -W 2 "$addr_b" |
    sed -n 's/.*time=\([0-9.]*\) ms.*/\1/p' >"$1"
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; } # user + system
hz=$(getconf CLK_TCK)
idle_seconds=2

mkdir -p "$out"
summary=$out/summary.tsv
echo -e "case\tthroughput_mbit\ttcp_ceiling_mbit\tlink_mbit\trate_mbit\trtt_idle_p50_ms\trtt_idle_p99_ms\trtt_load_p50_ms\trtt_load_p99_ms\ttwice_delay_ms\terr_p50_us\terr_p99_us\terr_max_us\terr_back_p99_us\twake_p50_us\twake_p99_us\twake_max_us\terr_p99_over_wake_p99\tcpu_idle_pct\tcpu_busy_pct\tretransmits\tload_avg" >"$summary"

for c in "${cases[@]}"; do
  IFS=/ read -r rate delay queue <<<"$c"
  echo "=== $c: cclink --rate $rate --delay $delay --queue $queue, iperf3 ${seconds}s" >&2
  extra=()
  [ "$queue_log" = 0 ] || extra=(--queue-log "$work/queue.jsonl")
  "$cclink" --ns-a "$a" --ns-b "$b" --addr-a "$addr_a" --addr-b "$addr_b" --rate "$rate" \
    --delay "$delay" --queue "$queue" --seed 1 --stats "$work/stats.json" "${extra[@]}" \
    >"$work/cclink.out" &
  link=$!
  pids+=($link)
  for _ in $(seq 100); do grep -q '^cclink: ready' "$work/cclink.out" && break; sleep 0.05; done
  grep -q '^cclink: ready' "$work/cclink.out" || { echo "cclink did not start" >&2; exit 1; }

  # CPU of cclink with nothing to forward, then over the pings and the transfer.
  t0=$(cpu_ticks "$link"); sleep "$idle_seconds"; t1=$(cpu_ticks "$link")
  start=$(date +%s.%N)
  ping_times "$work/idle.txt" 50
  ip netns exec "$b" iperf3 -s -1 -B "$addr_b" >/dev/null 2>&1 &
  pids+=($!)
  sleep 0.3
  ip netns exec "$a" iperf3 -c "$addr_b" -t "$seconds" -J >"$work/iperf.json" &
  client=$!
  # The wake probe and the ping under load start once the transfer is under way, and end
  # before it does.
  sleep 1
  "$loadgen" wake $(( (seconds - 2) * 1000 )) 1000 >"$work/wake.txt" &
  probe=$!
  sleep 2
  ping_times "$work/load.txt" 50
  wait "$probe"
  wait "$client"
  t2=$(cpu_ticks "$link"); end=$(date +%s.%N)
  echo "$(( (t1 - t0) )) $idle_seconds $(( (t2 - t1) )) $start $end $hz" >"$work/cpu.txt"
  kill -TERM "$link"
  wait "$link" || true
  cat "$work/cclink.out" >&2
  if [ "$queue_log" = 1 ]; then
    echo "queue log: $(wc -l <"$work/queue.jsonl") lines; a->b $(python3 -c 'import json,sys; q=json.load(open(sys.argv[1]))["a_to_b"]["queue"]; print(q)' "$work/stats.json")" >&2
  fi

  python3 - "$c" "$rate" "$delay" "$work" >>"$summary" <<'PY'
import json, re, statistics, sys
case, rate, delay, work = sys.argv[1:5]

def scaled(text, units):
    m = re.fullmatch(r"([0-9.]+)([a-z]*)", text.lower())
    return float(m.group(1)) * units[m.group(2)]

def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, max(0, -(-len(s) * p // 100) - 1))] if s else float("nan")

rate_mbit = scaled(rate, {"": 1e-6, "bit": 1e-6, "kbit": 1e-3, "mbit": 1, "gbit": 1e3})
twice_delay = 2 * scaled(delay, {"s": 1e3, "ms": 1, "us": 1e-3})
idle = [float(x) for x in open(f"{work}/idle.txt")]
load = [float(x) for x in open(f"{work}/load.txt")]
iperf = json.load(open(f"{work}/iperf.json"))["end"]
stats = json.load(open(f"{work}/stats.json"))
fwd, back = stats["a_to_b"]["delay_error_us"], stats["b_to_a"]["delay_error_us"]
idle_ticks, idle_s, busy_ticks, start, end, hz = (float(x) for x in open(f"{work}/cpu.txt").read().split())
cpu_idle = 100 * idle_ticks / hz / idle_s
cpu_busy = 100 * busy_ticks / hz / (end - start)
load_avg = float(open("/proc/loadavg").read().split()[0])
wake = dict((k, float(v)) for k, v in (l.split() for l in open(f"{work}/wake.txt")))
# TCP's payload share of a 1500-byte packet with timestamps (IP 20, TCP 20 + 12 of options).
ceiling = rate_mbit * (1500 - 52) / 1500
row = [case, iperf["sum_received"]["bits_per_second"] / 1e6, ceiling,
       stats["a_to_b"]["achieved_bps"] / 1e6, rate_mbit,
       pct(idle, 50), pct(idle, 99), pct(load, 50), pct(load, 99), twice_delay,
       fwd["p50"], fwd["p99"], fwd["max"], back["p99"], wake["wake_median_us"],
       wake["wake_p99_us"], wake["wake_max_us"], fwd["p99"] / max(wake["wake_p99_us"], 1.0),
       cpu_idle, cpu_busy,
       iperf["sum_sent"].get("retransmits", 0), load_avg]
print("\t".join(f"{v:.2f}" if isinstance(v, float) else str(v) for v in row))
PY
done

echo "results: $summary" >&2
column -t -s $'\t' "$summary"
