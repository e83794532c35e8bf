#!/usr/bin/env bash
# The benchmarks, one after the other in one run on this machine, each printed with its ratio or
# goal. Not a test.
#   1. monitor start-up to its first painted window and idle resident memory, against a Qt
#      window of the same size with one label (guard: 1.9 x and 1.15 x; scripts/bench-startup.sh);
#   2. processor time of the monitor's window while it polls a simulated bus of 16 modules with
#      the knob on unit 1, read from /proc/<pid>/stat over a minute (goal: below 1 % of one
#      core); the window is packview_snapshot's, the monitor's own window driven without a display;
#   3. automatic enumeration of an empty simulated bus against its 12.8 s of frame pauses
#      (scripts/bench-enumeration.sh);
#   4. packlog's rows stored per second through its answer store, against a bare loop of SQLite
#      inserts of the same rows in the same transactions, on the local disk (the build folder);
#   5. packlog's sweep over 16 modules against its floor, its processor time while polling
#      16 modules for the measured seconds (goal: below 1 % of one core), and the median and
#      95th percentile of its /metrics answer time with those 16 units (goal: median under
#      20 ms; scripts/bench-packlog.sh).
#   6. packlog's decoding of a million measurement and cell answers from their bytes, against the
#      old way through the monitor's text decoder (twice per answer, as the poller and the store
#      both decoded them); the run fails if the two ways give different numbers.
#   7. packlog's disk writes and database growth a day with 16 modules at its defaults (goals: at
#      most 100 MiB and 40 MiB; scripts/bench-store-writes.sh, over the seconds measured).
#   8. packsim's answer bytes on a real pseudo-terminal against their wire time at 19200 baud
#      (goal: within 10 %).
# Usage: scripts/bench.sh [build-dir (default build)] [start-up runs (default 10)]
#                        [seconds measured in 2. and 5. (default 60)]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
startup_runs="${2:-10}"
measure_s="${3:-60}"
warm_up_s=10 # past the identity sweep, into the measurement sweeps
[ -f "$build_dir/CMakeCache.txt" ] || scripts/setup.sh "$build_dir"
cmake --build "$build_dir" --target packsim packview_snapshot -- -j2 >/dev/null
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"

echo "bench: $(nproc) cores, $(uname -sr), load $(cut -d' ' -f1-3 /proc/loadavg) at $(date '+%F %T')"
echo
echo "== 1. monitor start-up and idle memory against the window with one label"
scripts/bench-startup.sh "$build_dir" "$startup_runs"

echo
echo "== 2. processor time while polling (16 modules, knob on unit 1, ${measure_s} s)"
source scripts/lib.sh
use_private_runtime
start_packsim "$build_dir/packsim/packsim" --port COM1 --units 16 >/dev/null
"$build_dir/packview/packview_snapshot" --port COM1 --unit 1 \
  --after $((warm_up_s + measure_s + 30)) "$work/shot.png" >/dev/null &
monitor=$!
track "$monitor"

sleep "$warm_up_s"
kill -0 "$monitor" 2>/dev/null || { echo "bench: the monitor did not start (is COM1 free?)" >&2; exit 1; }
before=$(cpu_ticks "$monitor")
sleep "$measure_s"
after=$(cpu_ticks "$monitor")
stop_started # the simulator and the monitor must not take processor time from what follows
awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v s="$measure_s" 'BEGIN {
  used = t / hz; share = used / s * 100
  printf "packview polling: %.2f s of processor per minute = %.3f %% of one core; goal below 1 %%: ratio %.3f (%s)\n",
    used * 60 / s, share, share / 1, (share < 1 ? "met" : "NOT met")
}'

echo
echo "== 3. automatic enumeration of an empty bus"
BUILD_DIR="$build_dir" scripts/bench-enumeration.sh 1

echo
echo "== 4. packlog store: rows stored per second against bare SQLite inserts"
cmake --build "$build_dir" --target packlog_store_bench -- -j2 >/dev/null
"$build_dir/tests/packlog/bench/packlog_store_bench" "$build_dir"

echo
echo "== 5. packlog: sweep of 16 modules against its floor, processor time while polling, /metrics answer time"
scripts/bench-packlog.sh "$build_dir" "$measure_s"

echo
echo "== 6. packlog: answers decoded per second, before and after the protocol layouts"
cmake --build "$build_dir" --target packlog_decode_bench -- -j2 >/dev/null
"$build_dir/tests/packlog/bench/packlog_decode_bench"

echo
echo "== 7. packlog: disk writes and database growth a day, 16 modules at the defaults"
scripts/bench-store-writes.sh "$build_dir" "$measure_s"

echo
echo "== 8. packsim: pace of a long answer's bytes against 19200 baud"
cmake --build "$build_dir" --target packsim_pacing_bench -- -j2 >/dev/null
"$build_dir/tests/bench/packsim_pacing_bench" 10
