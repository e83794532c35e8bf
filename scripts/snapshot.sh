#!/usr/bin/env bash
# Draws the monitor's window with live values into a PNG, without a display: starts a simulated
# bus of four modules on COM1 in a private port directory, turns the monitor's knob to a unit,
# lets it poll for a while and saves the window. With --report it also presses "Detailed raport"
# and waits for the report (about 45 s more).
# Usage: scripts/snapshot.sh [--report] OUTPUT.png [unit (default 1)] [seconds (default 12)] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
report=()
if [ "${1:-}" = "--report" ]; then
  report=(--report)
  shift
fi
output="${1:?usage: scripts/snapshot.sh OUTPUT.png [unit] [seconds] [build-dir]}"
unit="${2:-1}"
seconds="${3:-12}"
build_dir="${4:-build}"
for program in packsim/packsim packview/packview_snapshot; do
  if [ ! -x "$build_dir/$program" ]; then
    echo "snapshot: $build_dir/$program has not been built yet (run scripts/setup.sh)." >&2
    exit 1
  fi
done
source scripts/lib.sh
use_private_runtime
start_packsim "$build_dir/packsim/packsim" --port COM1 --units 4 >/dev/null
QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" \
  "$build_dir/packview/packview_snapshot" --port COM1 --unit "$unit" --after "$seconds" "${report[@]}" "$output"
