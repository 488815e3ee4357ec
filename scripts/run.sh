#!/usr/bin/env bash
# The main job: installs what is needed, builds everything and runs the
# end-to-end scenarios against the simulators.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -L e2e --no-tests=ignore

# The main job itself: twenty synthetic cheques scanned through ZQ, one line
# per document in documents.txt and the images beside it.
out=${SCAN_OUTPUT:-$build/scan_job}
rm -rf "$out"
"$build/bin/scan_job" "$out" tools/scan_job.ini
