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
# Sanitizer builds: light optimisation and line tables only, which compile much faster.
san_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCCSERVER_BENCH=OFF)
# The soak runs at full length in the plain build only; the sanitizer builds
# are several times slower and get a shorter soak.
CCSERVER_SOAK_SECONDS=${CCSERVER_SANITIZER_SOAK_SECONDS:-30} \
  run_suite build-asan -DCCSERVER_SANITIZE=address "${san_flags[@]}"
# ThreadSanitizer needs a fixed address-space layout on kernels with many random mmap bits.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  CCSERVER_SOAK_SECONDS=${CCSERVER_SANITIZER_SOAK_SECONDS:-30} \
  setarch "$(uname -m)" -R bash -c "$(declare -f run_suite); run_suite build-tsan -DCCSERVER_SANITIZE=thread $(printf "%q " "${san_flags[@]}")"
# Fuzz harnesses (clang, ASan+UBSan), each for a bounded time on a copy of its
# seeds so the repository stays as it is; any crash fails the run.
run_fuzz() {
  local dir=build-fuzz secs=${CCSERVER_FUZZ_SECONDS:-30}
  echo "=== $dir (${secs}s per harness)"
  CC=clang CXX=clang++ bash tools/build.sh "$dir" -DCCSERVER_FUZZ=ON -DCCSERVER_BENCH=OFF
  for exe in "$dir"/tests/fuzz/fuzz_*; do
    [ -x "$exe" ] || continue
    local name; name=$(basename "$exe")
    local work="$dir/fuzz-corpus/${name#fuzz_}" out="$dir/fuzz-artifacts/${name#fuzz_}/"
    rm -rf "$work" "$out"; mkdir -p "$work" "$out"
    cp -r "tests/fuzz/corpus/${name#fuzz_}/." "$work/"
    echo "--- $name"
    "$exe" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=25 -print_final_stats=1 \
      -artifact_prefix="$out" "$work" 2>&1 | tail -n 15
  done
}
bash tools/deps.sh clang
run_fuzz
echo "=== all tests passed"
