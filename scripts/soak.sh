#!/usr/bin/env bash
# Soak run, not part of the tests: the monitor polls a simulated bus of 16 modules for a number of
# minutes with "Detailed raport" pressed again after every report (one about every 50 s, each also
# saved to a file). Prints the monitor's resident memory and processor time every minute, then a
# summary: memory growth (goal: under 2 MiB), processor time per minute, reports written.
# Usage: scripts/soak.sh [minutes (default 10)] [build-dir (default build)]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-10}"
build_dir="${2:-build}"
[ -f "$build_dir/CMakeCache.txt" ] || scripts/setup.sh "$build_dir"
cmake --build "$build_dir" --target packsim soak_monitor -- -j2 >/dev/null

source scripts/lib.sh
use_private_runtime
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
start_packsim "$build_dir/packsim/packsim" --port COM1 --units 16 >/dev/null

echo "soak: monitor on COM1, 16 modules, $minutes minutes ($(date '+%F %T'))"
status=0
"$build_dir/tests/soak/soak_monitor" --port COM1 --unit 1 --minutes "$minutes" --save "$work/raport.txt" \
  | tee "$work/soak.log" || status=$?

awk '
  /^start:/  { start = $3 }
  /^minute/  { n++; cpu += $7; if ($7 > most) most = $7; if (n == 1) first = $4 }
  /^end:/    { end = $3 }
  /reports written/ { for (i = 1; i <= NF; i++) if ($(i+1) == "reports") reports = $i }
  END {
    if (n == 0) { print "soak: no minute completed"; exit 1 }
    growth = end - start
    printf "summary: resident %.2f MiB at the start, %.2f MiB after minute 1, %.2f MiB at the end: growth %+.2f MiB (goal under 2 MiB: %s)\n",
      start, first, end, growth, (growth < 2 ? "met" : "NOT met")
    printf "summary: processor %.3f s per minute on average (%.2f %% of one core), %.3f s in the busiest minute; %s reports written\n",
      cpu / n, cpu / n / 60 * 100, most, reports
  }' "$work/soak.log"
exit "$status"
