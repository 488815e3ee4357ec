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
