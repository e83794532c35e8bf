#!/usr/bin/env bash
# Starts packsim with the given options, then one of the programs on it; stops the simulator when
# the program's window closes. Without a display the program runs offscreen, and says so.
# Usage: scripts/run-on-simulator.sh build-dir program packsim-options...
#   e.g. scripts/run-on-simulator.sh build packview/packview --port COM1 --units 4
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
build_dir="$1"
program="$2"
shift 2
name="$(basename "$program")"
for binary in packsim/packsim "$program"; do
  if [ ! -x "$build_dir/$binary" ]; then
    echo "$name: $build_dir/$binary has not been built yet; nothing to run." >&2
    exit 1
  fi
done
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "$name: no display here, so the window runs offscreen and cannot be seen." >&2
  echo "$name: use 'xvfb-run', 'ssh -X', or the snapshot tools (see docs/packview.md)." >&2
  export QT_QPA_PLATFORM=offscreen
fi
start_packsim "$build_dir/packsim/packsim" "$@" || { echo "$name: the simulator did not start" >&2; exit 1; }
"$build_dir/$program"
