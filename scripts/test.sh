#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test.
#   BUILD_DIR        build folder (default: build)
#   ZQ_SANITIZE      sanitizers to build with: address,undefined or thread
#   ZQ_TEST_FOLDERS  only the test programs of these folders (;-separated,
#                    relative to the top), e.g. "interface;managers;tests"
#   CTEST_ARGS       further arguments to ctest
#   ZQ_TEST_BATCHES  ON: each unit-test program runs as a few CTest entries,
#                    <program>[i/n], each a share of its tests in one process
#                    (CMakeLists.txt); the end-to-end scenarios and the fault
#                    matrix stay one process per test. Default OFF.
#   ZQ_TEST_APART    with ZQ_TEST_BATCHES, GoogleTest patterns (;-separated) of
#                    tests kept as entries of their own (for CTEST_ARGS' -E)
#   ZQ_TEST_COSTS    times of an earlier run (a CTestCostData.txt) for a build
#                    folder that has none: CTest starts the longest tests first.
#                    A batch the earlier run did not have costs the sum of its
#                    tests' times there (cmake/ZqBatchCosts.cmake).
#   ZQ_TEST_JOBS     tests run at once (default: twice the cores)
#   ZQ_STEPS         "build", "test" or both (default): .ci/run builds the
#                    next pass while the tests of the one before it run
set -euo pipefail
cd "$(dirname "$0")/.."

steps=${ZQ_STEPS:-build test}
build=${BUILD_DIR:-build}
jobs=$(bash scripts/cpus.sh)
if [[ " $steps " == *" build "* ]]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DZQ_SANITIZE="${ZQ_SANITIZE:-}" \
    -DZQ_TEST_FOLDERS="${ZQ_TEST_FOLDERS:-}" \
    -DZQ_TEST_BATCHES="${ZQ_TEST_BATCHES:-OFF}" -DZQ_TEST_APART="${ZQ_TEST_APART:-}" \
    ${ZQ_SANITIZE:+-DZQ_BENCHMARKS=OFF}
  cmake --build "$build" -j "$jobs"
fi
[[ " $steps " == *" test "* ]] || exit 0
costs="$build/Testing/Temporary/CTestCostData.txt"
if [ -n "${ZQ_TEST_COSTS:-}" ] && [ -f "$ZQ_TEST_COSTS" ] && [ ! -f "$costs" ]; then
  mkdir -p "$(dirname "$costs")"
  # Times only: the list of failed tests after them is not carried over.
  cmake -D BUILD="$build" -D SEED="$ZQ_TEST_COSTS" -D OUT="$costs" -P cmake/ZqBatchCosts.cmake
elif [ ! -f "$costs" ]; then
  # A first run has no times: the end-to-end scenarios and the fault matrix,
  # the longest tests by far, start first rather than last.
  mkdir -p "$(dirname "$costs")"
  ctest --test-dir "$build" -N -L 'e2e|faults' | sed -n 's/^ *Test *#[0-9]*: \(.*\)$/\1 1 10/p' > "$costs"
fi
# Most tests spend their time waiting on threads and timers, not computing:
# twice as many at once as there are cores halves the run.
ctest --test-dir "$build" --output-on-failure -j "${ZQ_TEST_JOBS:-$((2 * jobs))}" --timeout 600 ${CTEST_ARGS:-}
