#!/usr/bin/env bash
# Builds everything and runs every test: a plain build, an AddressSanitizer+UBSan build
# (clang, which also builds the fuzz harnesses and runs each for a bounded time) and a
# ThreadSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh cmake g++ make clang libgtest-dev libbenchmark-dev iproute2 procps iperf3 socat netcat-openbsd \
  iputils-ping python3 python3-matplotlib groff-base man-db dpkg-dev file systemd systemd-container

# What each build ran, for the last line.
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT

# Every build states its options: a folder that tools/run.sh configured without tests must
# not silently run none here.
run_suite() { # dir ctest-args -- cmake-args
  local dir=$1; shift
  local ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do ctest_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  echo "=== $dir"
  bash tools/build.sh "$dir" -DCCSERVER_TESTS=ON "$@"
  local log="$dir/ctest-last.log"
  (cd "$dir" && ctest --output-on-failure --no-tests=error --timeout 600 -j"$(nproc)" \
    "${ctest_args[@]}") | tee "$log"
  # ctest ends with "100% tests passed, 0 tests failed out of N" and lists each skip.
  local total skipped
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  skipped=$(grep -c '(Skipped)' "$log" || true)
  echo "$dir ${total:-0} tests (${skipped} skipped)" >>"$summary"
}

# Sanitizer builds: light optimisation and line tables only, which compile much faster.
san_flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCCSERVER_BENCH=OFF)
# The soak runs at full length in the plain build only; the sanitizer builds are several
# times slower and get a shorter one, without its memory check (their allocators hold
# freed memory on purpose).
san_soak=${CCSERVER_SANITIZER_SOAK_SECONDS:-30}

run_suite build -- -DCCSERVER_SANITIZE= -DCCSERVER_FUZZ=OFF -DCCSERVER_BENCH=ON

# The failure-policy tests ask for impossible allocations and expect a refusal, not an
# abort. Running out of descriptors on purpose leaves UBSan's vptr check none to inspect
# memory with, so those tests run in the plain and TSan builds only.
CC=clang CXX=clang++ CCSERVER_SOAK_SECONDS=$san_soak CCSERVER_SOAK_RSS=0 \
  ASAN_OPTIONS=allocator_may_return_null=1 \
  run_suite build-asan \
  -E '^(Echo.ListenerSurvivesRunningOutOfDescriptors|BadInputLimits.RunningOutOfDescriptorsIsToldOnceWithTheLimitAndItsEnd|ConsoleOutput.DescriptorShortagesWithinTenSecondsWriteOneEpisodeAndCountTheRest)$' \
  -- -DCCSERVER_SANITIZE=address -DCCSERVER_FUZZ=ON "${san_flags[@]}"

# Each fuzz harness for a bounded time on a copy of its seeds, so the repository stays as
# it is; any crash fails the run.
secs=${CCSERVER_FUZZ_SECONDS:-30}
for exe in build-asan/tests/fuzz/fuzz_*; do
  name=$(basename "$exe")
  work="build-asan/fuzz-corpus/${name#fuzz_}" out="build-asan/fuzz-artifacts/${name#fuzz_}/"
  rm -rf "$work" "$out"; mkdir -p "$work" "$out"
  cp -r "tests/fuzz/corpus/${name#fuzz_}/." "$work/"
  echo "--- $name (${secs}s)"
  "$exe" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=25 -print_final_stats=1 \
    -artifact_prefix="$out" "$work" 2>&1 | tail -n 15
done

# ThreadSanitizer needs a fixed address-space layout on kernels with many random mmap bits.
# The heaviest end-to-end runs (soak, bad input, load) run in the two builds above only, and
# so does the slow-reader test, whose instrumented writer is too slow to ever fill a buffer.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" CCSERVER_SOAK_RSS=0 summary=$summary \
  setarch "$(uname -m)" -R bash -c "set -euo pipefail; $(declare -f run_suite); run_suite build-tsan \
    -E '^(Soak|BadInput|RelayLoad|Sockets.SeveralMebibytesReachASlowReaderComplete)' \
    -- -DCCSERVER_SANITIZE=thread -DCCSERVER_FUZZ=OFF $(printf '%q ' "${san_flags[@]}")"
echo "=== all tests passed: $(paste -sd ',' "$summary" | sed 's/,/, /g')"
