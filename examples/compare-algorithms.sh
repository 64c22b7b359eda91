#!/usr/bin/env bash
# Pushes the same bulk transfer through ccserver once per congestion-control algorithm, over a
# small test network of its own, and prints throughput and retransmissions per algorithm plus a
# PNG chart of throughput over time.
#
#   bash examples/compare-algorithms.sh [--short] [--seconds N] [--rate 20mbit] [--delay 20ms]
#                                       [--bin-dir DIR] [--out DIR]
#
# Network (as root; two network namespaces joined by a veth pair):
#   cc-src: the client, ccserver and its relay listeners    10.77.0.1
#   cc-dst: the destination (a sink)                        10.77.0.2
# The relay's outgoing connections cross the veth, whose cc-src end has a tbf bottleneck (and a
# netem delay where the kernel has netem), so the algorithm of the outgoing socket decides.
# Exit code 77 means the machine cannot run it (the reason is printed).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=10 rate=20mbit delay=20ms bin="" out=$root/build-example
while [ $# -gt 0 ]; do
  case $1 in
    --short) seconds=3 ;;
    --seconds) seconds=$2; shift ;;
    --rate) rate=$2; shift ;;
    --delay) delay=$2; shift ;;
    --bin-dir) bin=$2; shift ;;
    --out) out=$2; shift ;;
    *) sed -n '2,15p' "$0" >&2; exit 2 ;;
  esac
  shift
done

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root to make network namespaces"
if [ -z "$bin" ]; then
  bash tools/deps.sh cmake g++ make iproute2 gnuplot-nox python3
  bash tools/build.sh build-example -DCCSERVER_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
  bin=$root/build-example
fi
command -v ip >/dev/null || skip "ip (iproute2) is missing"
command -v tc >/dev/null || skip "tc (iproute2) is missing"

src=cc-src-$$ dst=cc-dst-$$
work=$(mktemp -d)
pids=()
cleanup() {
  # The processes started here, and whatever still runs inside the namespaces.
  local all=("${pids[@]}")
  for ns in "$src" "$dst"; do
    all+=($(ip netns pids "$ns" 2>/dev/null || true))
  done
  for p in "${all[@]}"; do kill "$p" 2>/dev/null || true; done
  sleep 0.2
  for p in "${all[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  ip netns del "$src" 2>/dev/null || true
  ip netns del "$dst" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$src" 2>/dev/null || skip "cannot make network namespaces here"
ip netns add "$dst" || skip "cannot make network namespaces here"
ip link add vsrc netns "$src" type veth peer name vdst netns "$dst" || skip "cannot make veth"
in_src() { ip netns exec "$src" "$@"; }
in_dst() { ip netns exec "$dst" "$@"; }
in_src ip link set lo up; in_dst ip link set lo up
in_src ip addr add 10.77.0.1/24 dev vsrc; in_dst ip addr add 10.77.0.2/24 dev vdst
in_src ip link set vsrc up; in_dst ip link set vdst up

shaping="tbf $rate"
if in_src tc qdisc add dev vsrc root handle 1: netem delay "$delay" 2>/dev/null; then
  in_src tc qdisc add dev vsrc parent 1: handle 2: tbf rate "$rate" burst 32kbit latency 100ms
  shaping="$shaping, netem delay $delay"
else
  in_src tc qdisc add dev vsrc root tbf rate "$rate" burst 32kbit latency 100ms
  shaping="$shaping (no netem in this kernel: no added delay)"
fi

available=$(cat /proc/sys/net/ipv4/tcp_available_congestion_control)
algos=()
for a in reno cubic bbr; do
  [[ " $available " == *" $a "* ]] && algos+=("$a")
done
[ ${#algos[@]} -gt 0 ] || skip "none of reno, cubic, bbr is available"

sink=5001 ctl=10007
(in_dst "$bin/bench/ccloadgen" server $sink --skip 12 --bind 10.77.0.2 >/dev/null 2>&1) & pids+=($!)
(cd "$work" && exec ip netns exec "$src" "$bin/relay/ccserver" $ctl -stats >"$work/ccserver.log") &
pids+=($!)
for _ in $(seq 100); do
  in_src ss -Htln "sport = :$ctl" | grep -q . && in_dst ss -Htln "sport = :$sink" | grep -q . && break
  sleep 0.05
done

mkfifo "$work/hold"
(exec ip netns exec "$src" "$bin/tools/ccctl" --server 127.0.0.1:$ctl open --json \
  --dest 10.77.0.2:$sink --range 20000-20100 "${algos[@]}" >"$work/ports.json" <"$work/hold") &
pids+=($!)
exec 9>"$work/hold"
for _ in $(seq 100); do [ -s "$work/ports.json" ] && break; sleep 0.05; done
[ -s "$work/ports.json" ] || { cat "$work/ccserver.log"; echo "the relay command failed" >&2; exit 1; }

# Enough bytes to keep the bottleneck busy for the whole run.
bytes=$(python3 -c "
import re,sys
m=re.match(r'([0-9.]+)([kmg]?)bit','$rate'.lower())
scale={'':1,'k':1e3,'m':1e6,'g':1e9}[m.group(2)]
print(int(float(m.group(1))*scale/8*$seconds*4))")

mkdir -p "$out"
echo -e "algorithm\tseconds\tbytes_acked" >"$out/samples.tsv"
echo -e "algorithm\tMbit/s\tretransmissions" >"$out/summary.tsv"
for algo in "${algos[@]}"; do
  port=$(python3 -c 'import json,sys; print([p["accept_port"] for p in json.load(open(sys.argv[1])) if p["algorithm"]==sys.argv[2]][0])' "$work/ports.json" "$algo")
  in_src "$bin/bench/ccloadgen" throughput "127.0.0.1:$port" "$bytes" >/dev/null 2>&1 &
  client=$!
  pids+=($client)
  start=$(date +%s.%N)
  acked=0 last=$seconds
  # Sample the relay's outgoing socket (towards the sink) until the run time is over.
  while :; do
    # The time is taken after ss, which may be slow on a busy machine.
    line=$(in_src ss -tinH state established "dst 10.77.0.2:$sink" | tr '\n' ' ')
    now=$(date +%s.%N)
    t=$(python3 -c "print(f'{$now-$start:.2f}')")
    python3 -c "import sys; sys.exit(0 if $now-$start < $seconds else 1)" || break
    a=$(grep -o 'bytes_acked:[0-9]*' <<<"$line" | head -1 | cut -d: -f2 || true)
    [ -n "$a" ] && acked=$a last=$t
    echo -e "$algo\t$t\t$acked" >>"$out/samples.tsv"
    sleep 0.25
  done
  kill "$client" 2>/dev/null || true
  wait "$client" 2>/dev/null || true
  # The relay prints the connection's statistics line when it closes; the next algorithm starts
  # once the bottleneck carries nothing of this one, so that ss sees only its own connection.
  for _ in $(seq 600); do
    grep -q "^stats: algo=$algo " "$work/ccserver.log" &&
      ! in_src ss -tnH state established "dst 10.77.0.2:$sink" | grep -q . && break
    sleep 0.05
  done
  retrans=$(grep "^stats: algo=$algo " "$work/ccserver.log" | tail -1 |
    sed -n 's/.* retrans=\([0-9]*\).*/\1/p')
  mbit=$(python3 -c "print(f'{$acked*8/max($last,0.01)/1e6:.2f}')")
  echo -e "$algo\t$mbit\t${retrans:-?}" >>"$out/summary.tsv"
done

echo "bottleneck: $shaping; $seconds s per algorithm"
column -t -s $'\t' "$out/summary.tsv"

if command -v gnuplot >/dev/null; then
  python3 - "$out" <<'EOF'
import collections, subprocess, sys
out = sys.argv[1]
rows = [l.rstrip("\n").split("\t") for l in open(f"{out}/samples.tsv")][1:]
series = collections.defaultdict(list)
for algo, t, acked in rows:
    series[algo].append((float(t), int(acked)))
plots = []
for algo, pts in series.items():
    with open(f"{out}/rate-{algo}.dat", "w") as f:
        for (t0, a0), (t1, a1) in zip(pts, pts[1:]):
            if t1 > t0:
                f.write(f"{t1:.2f} {(a1 - a0) * 8 / (t1 - t0) / 1e6:.3f}\n")
    plots.append(f"'{out}/rate-{algo}.dat' using 1:2 with lines lw 2 title '{algo}'")
gp = f"""set terminal pngcairo size 900,480
set output '{out}/throughput.png'
set title 'Throughput through ccserver per congestion-control algorithm'
set xlabel 'seconds'
set ylabel 'Mbit/s'
set grid
plot {', '.join(plots)}
"""
subprocess.run(["gnuplot"], input=gp, text=True, check=True)
EOF
  echo "chart: $out/throughput.png"
fi
