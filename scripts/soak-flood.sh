#!/usr/bin/env bash
# Soak run, not part of the tests: memory under a flooded and a noisy line.
#  1. packsim with 16 modules takes 30 s of the monitor's requests written as fast as its line
#     takes them, then 30 s of noise the same way. Goal: resident memory stays under 50 MiB
#     (the peak is printed too).
#  2. The monitor polls a line that carries only noise, without a single frame mark, at 19200
#     baud for 3 minutes. Goal: its resident memory grows by less than 1 MiB.
# Prints resident memory before and after each part and whether the goal was met; the exit status
# is 1 when a goal was missed or a part could not run.
# Usage: scripts/soak-flood.sh [build-dir (default build)] [flood seconds (30)] [monitor minutes (3)]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
flood_seconds="${2:-30}"
monitor_minutes="${3:-3}"
[ -f "$build_dir/CMakeCache.txt" ] || scripts/setup.sh "$build_dir"
cmake --build "$build_dir" --target packsim soak_line soak_monitor -- -j2 >/dev/null

source scripts/lib.sh
use_private_runtime
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
ports=$(port_directory)

# Resident memory of a process in MiB: now (VmRSS) or its peak so far (VmHWM).
mib() { awk -v key="$2:" '$1 == key { printf "%.2f", $2 / 1024 }' "/proc/$1/status"; }

status=0
verdict() { if awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; then echo met; else echo "NOT met"; status=1; fi; }

# --- 1. packsim under a flood of requests, then of noise -------------------------------------
start_packsim "$build_dir/packsim/packsim" --port COM1 --units 16 >/dev/null
simulator=$packsim_pid
device=$(readlink "$ports/COM1")
sleep 0.5 # settled, before the first memory figure
before=$(mib "$simulator" VmRSS)
echo "packsim: $device, 16 modules, resident $before MiB before the flood ($(date '+%F %T'))"
for what in requests noise; do
  "$build_dir/tests/soak/soak_line" write --device "$device" --what "$what" --seconds "$flood_seconds"
  kill -0 "$simulator" 2>/dev/null || { echo "soak-flood: packsim died during the $what flood" >&2; exit 1; }
  echo "packsim: after $flood_seconds s of $what: resident $(mib "$simulator" VmRSS) MiB, peak $(mib "$simulator" VmHWM) MiB"
done
peak=$(mib "$simulator" VmHWM)
echo "summary: packsim resident $before MiB before, $(mib "$simulator" VmRSS) MiB after, peak $peak MiB (goal under 50 MiB: $(verdict "$peak" 50))"
kill "$simulator"
wait "$simulator" 2>/dev/null || true

# --- 2. the monitor on a line of noise -------------------------------------------------------
line_seconds=$((monitor_minutes * 60 + 30))
"$build_dir/tests/soak/soak_line" serve --port COM2 --seconds "$line_seconds" &
line_server=$!
track "$line_server"
wait_for_port_link COM2 "$line_server"
echo "monitor: COM2 carries only noise without frame marks, $monitor_minutes minutes ($(date '+%F %T'))"
monitor_status=0
"$build_dir/tests/soak/soak_monitor" --port COM2 --unit 1 --minutes "$monitor_minutes" --save "$work/raport.txt" \
  | tee "$work/monitor.log" || monitor_status=$?
# Nothing answers on a line of noise, so the monitor writes no report and its soak program ends
# with status 1; only the memory figures count here.
start=$(awk '/^start:/ { print $3 }' "$work/monitor.log")
end=$(awk '/^end:/ { print $3 }' "$work/monitor.log")
if [ -z "$start" ] || [ -z "$end" ]; then
  echo "soak-flood: the monitor did not run to its end (status $monitor_status)" >&2
  exit 1
fi
growth=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%+.2f", b - a }')
echo "summary: monitor resident $start MiB at the start, $end MiB after $monitor_minutes minutes of noise: growth $growth MiB (goal under 1 MiB: $(verdict "$growth" 1))"
exit "$status"
