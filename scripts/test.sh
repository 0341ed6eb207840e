#!/usr/bin/env bash
# Installs what the build needs, then builds and runs the whole test suite three
# times: a normal build, AddressSanitizer with UndefinedBehaviorSanitizer, and
# ThreadSanitizer. Any failing test or sanitizer report fails the run. The
# sanitizer runs leave out the end-to-end tests (label e2e): there the real
# browser costs much time and adds nothing, since Chromium is not our code.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc)

# run_suite DIR "CTEST ARGS" CMAKE ARGS...
run_suite() {
  local dir=$1 ctest_args=$2
  shift 2
  # Tests on explicitly: scripts/run.sh may have made the build directory without them.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLANTERNHOP_BUILD_TESTS=ON "$@"
  cmake --build "$dir" -j"$jobs"
  # shellcheck disable=SC2086 # the ctest arguments are words
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 $ctest_args
}

echo "== normal build"
run_suite build "" -DLANTERNHOP_BUILD_BENCH=ON

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
ASAN_OPTIONS="abort_on_error=1:detect_stack_use_after_return=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  run_suite build-asan "-LE e2e" -DLANTERNHOP_SANITIZE=address

echo "== ThreadSanitizer"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
  run_suite build-tsan "-LE e2e" -DLANTERNHOP_SANITIZE=thread

echo "== fuzzing"
bash scripts/fuzz.sh "${LANTERNHOP_FUZZ_SECONDS:-60}"
