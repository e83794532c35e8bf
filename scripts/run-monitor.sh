#!/usr/bin/env bash
# Starts packsim with four modules on COM1, then the monitor; stops the simulator when the
# monitor's window closes. Usage: scripts/run-monitor.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
for program in packsim/packsim packview/packview; do
  if [ ! -x "$build_dir/$program" ]; then
    echo "run-monitor: $build_dir/$program has not been built yet; nothing to run." >&2
    exit 1
  fi
done
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run-monitor: no display here, so the monitor runs offscreen and cannot be seen." >&2
  echo "run-monitor: use 'xvfb-run ./run.sh', 'ssh -X', or scripts/snapshot.sh (see the README)." >&2
  export QT_QPA_PLATFORM=offscreen
fi
"$build_dir/packsim/packsim" --port COM1 --units 4 &
simulator=$!
trap 'kill "$simulator" 2>/dev/null || true; wait "$simulator" 2>/dev/null || true' EXIT
sleep 0.5
kill -0 "$simulator" 2>/dev/null || { echo "run-monitor: the simulator did not start" >&2; exit 1; }
"$build_dir/packview/packview"
