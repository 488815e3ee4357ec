#!/usr/bin/env bash
# The main job: installs what is needed, builds everything and runs the
# end-to-end scenarios against the simulators.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja
cmake --build "$build" -j "$(bash scripts/cpus.sh)"
ctest --test-dir "$build" --output-on-failure -L e2e --no-tests=ignore

# The plain C example: twenty synthetic cheques scanned through ZQ, one line
# per document in documents.txt and the images beside it.
out=${SCAN_OUTPUT:-$build/scan_job}
rm -rf "$out"
"$build/bin/scan_job" "$out" tools/scan_job.ini

# The main job: QuindleDemo scans the same batch from its main window, in a
# program folder of its own. Without a display it runs offscreen and scripted:
# the device dialog accepted, "Start scan", exit once the scanner is idle.
demo=${DEMO_FOLDER:-$build/quindle_demo}
rm -rf "$demo"
mkdir -p "$demo"
printf '[SOFTWARE\\MIREVALE\\Quindle]\nUsbDriver=sz:simulator\nSimulatorScenario=sz:%s\n' \
  "$PWD/tools/scan_job.ini" > "$demo/settings.ini"
export ZQ_SETTINGS_FILE="$PWD/$demo/settings.ini" ZQ_DEMO_FOLDER="$PWD/$demo/program"
case "$demo" in /*) export ZQ_SETTINGS_FILE="$demo/settings.ini" ZQ_DEMO_FOLDER="$demo/program" ;; esac
if [ -n "${DISPLAY:-}" ]; then
  "$build/bin/QuindleDemo" -m engineering
else
  QT_QPA_PLATFORM=offscreen "$build/bin/QuindleDemo" --scripted-scan
fi
