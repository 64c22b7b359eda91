#!/usr/bin/env bash
# Builds ccserver and starts it in ./run (arguments go to the server; default port 10007).
# A first run writes the built-in catalogue there, so that the 14 algorithms are listed.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh cmake g++ make libgtest-dev
bash tools/build.sh build -DCCSERVER_TESTS=OFF -DCCSERVER_BENCH=OFF
mkdir -p run
cd run
[ -f cclist.xml ] || set -- "$@" -writeconfig
exec ../build/relay/ccserver "$@"
