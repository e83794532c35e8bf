#!/usr/bin/env bash
# Soak run of packlog, not part of the tests: it polls a simulated bus of 16 live modules on its
# normal schedule and stores every answer, for a number of minutes. Prints its resident memory,
# processor time and stored answers every minute, then the growth of resident memory from the
# end of the first minute (start-up and the database's first pages behind it) to the end, and
# from the start (goal: under 2 MiB).
# Usage: scripts/soak-packlog.sh [minutes (default 10)] [build-dir (default build)]
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-10}"
build_dir="${2:-build}"
[ -f "$build_dir/CMakeCache.txt" ] || scripts/setup.sh "$build_dir"
cmake --build "$build_dir" --target packsim packlog -- -j2 >/dev/null

source scripts/lib.sh
use_private_runtime
start_packsim "$build_dir/packsim/packsim" --port COM1 --units 16 >/dev/null
start_packlog "$build_dir/packlog/packlog" --port COM1 --db "$work/soak.sqlite" --http 127.0.0.1:0

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$packlog_pid/status"; }
answered() { curl -s "$http/metrics" | awk '/^zelk_requests_total.*"answered"/ { s += $2 } END { print s + 0 }'; }
hz=$(getconf CLK_TCK)

echo "soak: packlog on COM1, 16 modules, $minutes minutes ($(date '+%F %T'))"
start=$(rss_kib)
echo "start: resident $(awk -v k="$start" 'BEGIN { printf "%.2f", k / 1024 }') MiB"
ticks=$(cpu_ticks "$packlog_pid")
first=""
for minute in $(seq "$minutes"); do
  sleep 60
  now=$(rss_kib); t=$(cpu_ticks "$packlog_pid")
  [ -z "$first" ] && first=$now
  awk -v m="$minute" -v k="$now" -v c=$((t - ticks)) -v hz="$hz" -v a="$(answered)" -v db="$(du -k "$work/soak.sqlite" | cut -f1)" \
    'BEGIN { printf "minute %d: resident %.2f MiB, processor %.2f s (%.2f %% of one core), %d answers stored, database %.1f MiB\n", m, k / 1024, c / hz, c / hz / 60 * 100, a, db / 1024 }'
  ticks=$t
done
end=$(rss_kib)
awk -v s="$start" -v f="$first" -v e="$end" 'BEGIN {
  printf "summary: resident %.2f MiB at the start, %.2f MiB after minute 1, %.2f MiB at the end: growth %+.2f MiB after minute 1, %+.2f MiB from the start (goal under 2 MiB: %s)\n",
    s / 1024, f / 1024, e / 1024, (e - f) / 1024, (e - s) / 1024, ((e - f) / 1024 < 2 ? "met" : "NOT met")
}'
stop_packlog
