#!/usr/bin/env bash
# Builds everything and runs every test: plain, AddressSanitizer+UBSan, ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh cmake g++ make libgtest-dev libbenchmark-dev iproute2 procps

run_suite() {
  local dir=$1; shift
  echo "=== $dir"
  bash tools/build.sh "$dir" "$@"
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j"$(nproc)")
}

run_suite build
run_suite build-asan -DCCSERVER_SANITIZE=address -DCCSERVER_BENCH=OFF
# ThreadSanitizer needs a fixed address-space layout on kernels with many random mmap bits.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R bash -c "$(declare -f run_suite); run_suite build-tsan -DCCSERVER_SANITIZE=thread -DCCSERVER_BENCH=OFF"
echo "=== all tests passed"
