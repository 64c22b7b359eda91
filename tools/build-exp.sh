#!/usr/bin/env bash
# build-exp.sh [DIR]: builds only what tools/ccexp needs (ccserver, ccctl, cclink, ccloadgen),
# in Release, into DIR (default build-exp), after installing the packages that are missing:
# the compiler and CMake, and what ccexp runs (iperf3, matplotlib, modprobe, ethtool, ip/tc/ss).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-exp}
bash tools/deps.sh cmake g++ make iperf3 python3-matplotlib kmod ethtool iproute2
# Release at -O2: g++ 12 at -O3 reports false overlapping copies in string concatenations
# (-Wrestrict), which -Werror turns into errors.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCCSERVER_TESTS=OFF -DCCSERVER_BENCH=ON -DCCSERVER_FUZZ=OFF -DCCSERVER_SANITIZE= >/dev/null
cmake --build "$dir" -j"$(nproc)" --target ccserver ccctl cclink ccloadgen
