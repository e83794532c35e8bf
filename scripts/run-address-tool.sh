#!/usr/bin/env bash
# Starts packsim with three modules not yet numbered on COM1, then the address tool; stops the
# simulator when the tool's window closes. Usage: scripts/run-address-tool.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
for program in packsim/packsim packaddr/packaddr; do
  if [ ! -x "$build_dir/$program" ]; then
    echo "run-address-tool: $build_dir/$program has not been built yet; nothing to run." >&2
    exit 1
  fi
done
"$build_dir/packsim/packsim" --port COM1 --unnumbered 0x0123,0x0177,0x01F0 &
simulator=$!
trap 'kill "$simulator" 2>/dev/null || true; wait "$simulator" 2>/dev/null || true' EXIT
sleep 0.5
kill -0 "$simulator" 2>/dev/null || { echo "run-address-tool: the simulator did not start" >&2; exit 1; }
"$build_dir/packaddr/packaddr"
