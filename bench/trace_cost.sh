#!/usr/bin/env bash
# What the flow trace costs the relay: relayed throughput with "-trace" against the same run
# without it, in one script run, runs alternating (plain first in odd rounds, traced first in
# even ones) on two ccservers that run side by side.
#   bash bench/trace_cost.sh [--rounds N] [--pairs N] [--bytes N] [--single-bytes N] [--out DIR]
# Scenario "pairs": PAIRS relayed pairs at once, BYTES each, traced every 10 ms.
# Scenario "single": one relayed pair, SINGLE-BYTES, traced every 1 ms.
# Prints (bench/trace_cost_summary.py, which also pools the raw.tsv of several runs), per
# scenario, the median throughputs, the per-round ratios (traced / plain) of the throughput and
# of the relay's CPU time per GiB, and the records the trace wrote per second. Short runs and many rounds: on a shared machine the load of others changes from
# one second to the next, and each ratio compares two runs that followed each other.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

rounds=21 pairs=100 bytes=$((16 << 20)) single_bytes=$((1 << 30)) out=$root/build-bench/trace-cost
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift ;;
    --pairs) pairs=$2; shift ;;
    --bytes) bytes=$2; shift ;;
    --single-bytes) single_bytes=$2; shift ;;
    --out) out=$2; shift ;;
    *) sed -n '2,9p' "$0" >&2; exit 2 ;;
  esac
  shift
done

bash tools/deps.sh cmake g++ make python3 iproute2
bash tools/build.sh build-bench -DCCSERVER_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
bin=$root/build-bench
mkdir -p "$out"
source bench/common.sh

sink=$(free_port); start "$bin/bench/ccloadgen" server "$sink" --skip 12
wait_port "$sink"

# Three servers side by side, each with one reno pair whose accept side leads to the sink.
start_relay "$work/plain" "127.0.0.1:$sink"
port_plain=$accept_port pid_plain=$relay_pid
start_relay "$work/traced10" "127.0.0.1:$sink" -trace "$work/traced10/trace.jsonl" -interval 10
port_traced10=$accept_port pid_traced10=$relay_pid
start_relay "$work/traced1" "127.0.0.1:$sink" -trace "$work/traced1/trace.jsonl" -interval 1
port_traced1=$accept_port pid_traced1=$relay_pid

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; } # user + system of a process
hz=$(getconf CLK_TCK)
results=$out/raw.tsv
echo -e "round\tscenario\tvariant\tbytes_per_second\tcpu_s_per_GiB\trecords_per_second" >"$results"
# run ROUND SCENARIO VARIANT PORT PID BYTES CONNS [TRACE]
run() {
  local trace=${8:-} lines=0 t0 t1 c0 c1 bps
  c0=$(cpu_ticks "$5")
  t0=$(date +%s.%N)
  bps=$("$bin/bench/ccloadgen" throughput "127.0.0.1:$4" "$6" --conns "$7" | awk '{print $2}')
  t1=$(date +%s.%N)
  sleep 0.2 # the relay's last closes, and the trace writer's last batch
  c1=$(cpu_ticks "$5")
  if [ -n "$trace" ]; then
    lines=$(wc -l <"$trace")
    : >"$trace" # the server appends, so it goes on at the new end
  fi
  echo -e "$1\t$2\t$3\t$bps\t$(awk -v t="$((c1 - c0))" -v hz="$hz" -v b="$(($6 * $7))" \
    'BEGIN {print t / hz / (b / 2^30)}')\t$(awk -v n="$lines" -v a="$t0" -v b="$t1" \
    'BEGIN {print n / (b - a)}')" >>"$results"
}
for round in $(seq "$rounds"); do
  variants=(plain traced)
  [ $((round % 2)) = 0 ] && variants=(traced plain)
  for v in "${variants[@]}"; do
    if [ $v = plain ]; then
      run "$round" pairs plain "$port_plain" "$pid_plain" "$bytes" "$pairs"
    else
      run "$round" pairs traced "$port_traced10" "$pid_traced10" "$bytes" "$pairs" \
        "$work/traced10/trace.jsonl"
    fi
  done
  for v in "${variants[@]}"; do
    if [ $v = plain ]; then
      run "$round" single plain "$port_plain" "$pid_plain" "$single_bytes" 1
    else
      run "$round" single traced "$port_traced1" "$pid_traced1" "$single_bytes" 1 \
        "$work/traced1/trace.jsonl"
    fi
  done
  echo "round $round of $rounds done" >&2
done

python3 bench/trace_cost_summary.py "$results" | sed "s/^pairs/$pairs pairs/" | tee "$out/summary.txt"
