#!/usr/bin/env bash
# Times the address tool's automatic enumeration of an empty simulated bus at real timing and
# prints the wall time and its ratio to the 12.8 s of frame pauses (256 probes x 50 ms).
# Usage: scripts/bench-enumeration.sh [runs] (build folder: $BUILD_DIR, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${BUILD_DIR:-build}"
[ -f "$build_dir/CMakeCache.txt" ] || scripts/setup.sh "$build_dir"
cmake --build "$build_dir" --target packaddr_enumeration_bench -j 2 >/dev/null
QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$build_dir/tests/bench/packaddr_enumeration_bench" "${1:-1}"
