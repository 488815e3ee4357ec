#!/usr/bin/env bash
# Builds the libFuzzer programs of the parsers of outside input with clang
# (ZQ_FUZZ, AddressSanitizer and UndefinedBehaviorSanitizer) and runs them,
# each over its seed corpus in the tree (fuzz/corpus/<name> beside its code).
#
#   scripts/fuzz.sh [--short | --runs N | --time SECONDS] [--jobs J] [name...]
#
#   --short       each program runs its corpus and further inputs up to the
#                 few its registration names in all (RUNS in fuzz/CMakeLists.txt; CI)
#   --runs N      each program runs its corpus and further inputs up to N in all
#   --time S      each program runs for S seconds (long runs; default 600)
#   --jobs J      programs run at once (default: the number of cores)
#   name...       only these programs (e.g. ini tiff_reader); default: all
#   FUZZ_BUILD_DIR  build folder (default: build-fuzz)
#   ZQ_STEPS        "build", "test" (run) or both (default)
#
# New inputs a program finds go to <build>/fuzz-corpus/<name>, never into the
# tree. A crash, a sanitizer report, a leak or an input slower than 10 s is
# written to <build>/fuzz-findings/<name>/ and fails the script; one worth
# keeping goes into the tree corpus with the mend that answers it. Each
# program's log (with the number of inputs run) is <build>/fuzz-logs/<name>.log.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=""
short=false
seconds=600
jobs=$(bash scripts/cpus.sh)
names=()
while [ $# -gt 0 ]; do
  case "$1" in
    --short) short=true; shift ;;
    --runs) runs=$2; shift 2 ;;
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    *) names+=("$1"); shift ;;
  esac
done

steps=${ZQ_STEPS:-build test}
build=${FUZZ_BUILD_DIR:-build-fuzz}
if [[ " $steps " == *" build "* ]]; then
  bash scripts/install-deps.sh
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DZQ_FUZZ=ON -DZQ_BENCHMARKS=OFF \
    -DZQ_TEST_FOLDERS=none >/dev/null
  cmake --build "$build" --target fuzzers -j "$(bash scripts/cpus.sh)"
fi
[[ " $steps " == *" test "* ]] || exit 0

mkdir -p "$build/fuzz-corpus" "$build/fuzz-findings" "$build/fuzz-logs"
# No fill of new allocations: it costs a good part of each input and finds
# no report (the sanitizers do not look at uninitialised reads). No release
# of freed memory to the system: on a busy machine its madvise calls alone
# can stall an input past the time-out. A quarantine of 16 MB (not 256) still
# holds many inputs' freed blocks, and keeps the programs on the same warm
# pages instead of faulting in fresh ones; allocation stacks of 8 frames (not
# 30) name the caller. Together they halve what a small input costs.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:max_malloc_fill_size=0:allocator_release_to_os_interval_ms=-1:quarantine_size_mb=16:malloc_context_size=8
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_one() {
  local program=$1 corpus=$2 ownRuns=$3 maxLen=$4
  local name=${program%_fuzz}
  local cap=()
  if [ "${maxLen:-0}" -gt 0 ]; then cap=("-max_len=$maxLen"); fi
  local work="$build/fuzz-corpus/$name" findings="$build/fuzz-findings/$name/"
  mkdir -p "$work" "$findings"
  local limit
  if $short; then limit="-runs=$ownRuns"
  elif [ -n "$runs" ]; then limit="-runs=$runs"
  else limit="-max_total_time=$seconds"; fi
  if "$build/bin/$program" "$limit" "${cap[@]}" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
       -artifact_prefix="$findings" "$work" "$corpus" >"$build/fuzz-logs/$name.log" 2>&1; then
    echo "$name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/fuzz-logs/$name.log" | grep -o '[0-9]*$') inputs, nothing found"
  else
    echo "$name: FAILED, see $build/fuzz-logs/$name.log and $findings"
    tail -n 40 "$build/fuzz-logs/$name.log"
    return 1
  fi
}

selected=()
while read -r program corpus ownRuns maxLen; do
  name=${program%_fuzz}
  if [ ${#names[@]} -eq 0 ] || printf '%s\n' "${names[@]}" | grep -qx "$name"; then
    selected+=("$program $corpus $ownRuns $maxLen")
  fi
done <"$build/fuzzers.txt"

status=0
running=0
pids=()
for entry in "${selected[@]}"; do
  run_one $entry &
  pids+=($!)
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
