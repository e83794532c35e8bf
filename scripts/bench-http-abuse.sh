#!/usr/bin/env bash
# packlog's HTTP side under attack, not a test: 1,000 idle connections, 4 slow-header clients and
# a 64 MiB POST at once, against packlog polling 16 units of packsim, all on loopback. Prints the
# /metrics latency of a well-behaved client (goal p99 under 100 ms), packlog's peak resident
# memory (goal under 40 MiB), the sweep time with and without the attackers (goal within 5 %)
# and how long SIGTERM takes with all of them connected (goal under 2 s). About 40 s.
# Usage: scripts/bench-http-abuse.sh [build-dir (default build)] [attack seconds (default 15)]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
attack_s="${2:-15}"
[ -f "$build_dir/CMakeCache.txt" ] || scripts/setup.sh "$build_dir"
cmake --build "$build_dir" --target packsim packlog -- -j2 >/dev/null

source scripts/lib.sh
use_private_runtime
start_packsim "$build_dir/packsim/packsim" --port COM1 --units 16 >"$work/sim.log" 2>&1 || { cat "$work/sim.log" >&2; exit 1; }
timeout 120 python3 scripts/http_abuse.py "$build_dir/packlog/packlog" "$work" "$attack_s"
