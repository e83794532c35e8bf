#!/usr/bin/env bash
# A year of a 16-unit bank in packlog's database, not a test:
#   - fills a database with a simulated year of 16 units, ending now, through packlog's own
#     answer store on a simulated clock (tests/packlog/bench/fill_year.cpp: every store period
#     for the last 7 days, every minute back to 90 days, every 5 minutes before; the store builds
#     and prunes its tiers as it does from a live bus), and prints how long that took and the
#     database's size (goal: at most 1 GiB);
#   - serves it with packlog at its defaults (on a packsim bus of 16 units, so that it runs as it
#     would beside a bank) and asks /api/history for unit 1's voltage over the last hour, day,
#     month and year with max_points=2000, from loopback, printing the median and the 95th
#     percentile of the answer times (goal: 95th percentile at most 50 ms for every range).
# The last line names the database, which stays for a look or for serving again.
# Usage: scripts/bench-year.sh [build-dir (default build)] [database (default BUILD/bench-year.sqlite)]
#                              [requests per range (default 40)]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
database="${2:-$build_dir/bench-year.sqlite}"
requests="${3:-40}"
[ -f "$build_dir/CMakeCache.txt" ] || scripts/setup.sh "$build_dir"
cmake --build "$build_dir" --target packlog_fill_year packlog packsim -- -j2 >/dev/null

source scripts/lib.sh
use_private_runtime

echo "bench-year: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at $(date '+%F %T')"
rm -f "$database" "$database-wal" "$database-shm" "$database.lock"
filled=$("$build_dir/tests/packlog/bench/packlog_fill_year" "$database" 365 16 | tail -n 1)
echo "$filled"
bytes=$(( $(stat -c %s "$database") + $(stat -c %s "$database-wal" 2>/dev/null || echo 0) ))
awk -v b="$bytes" 'BEGIN {
  printf "database size: %.1f MiB (goal at most 1024 MiB: %s)\n", b / 1048576, (b <= 1073741824 ? "met" : "NOT met")
}'
sqlite3 "file:$database?mode=ro" \
  "SELECT 'rows: raw ' || (SELECT count(*) FROM answer) || ', 1m ' || (SELECT count(*) FROM aggregate_1m) || ', 15m ' || (SELECT count(*) FROM aggregate_15m);" \
  2>/dev/null || true

start_packsim "$build_dir/packsim/packsim" --port COM1 --units 16 >/dev/null
start_packlog "$build_dir/packlog/packlog" --port COM1 --db "$database" --http 127.0.0.1:0

now=$(date +%s)
for range in hour:3600 day:86400 month:2592000 year:31536000; do
  name=${range%%:*}
  seconds=${range#*:}
  url="$http/api/history?unit=1&field=voltage_v&max_points=2000&since=$((now - seconds))"
  # The points and tier of one answer, then the times of the measured ones.
  summary=$(curl -sf "$url" | python3 -c 'import json, sys
d = json.load(sys.stdin)
print(d["resolution"], len(d["t"]), sum(v is None for v in d["v"]))')
  : >"$work/times"
  for _ in $(seq "$requests"); do
    curl -sf -o /dev/null -w '%{time_total}\n' "$url" >>"$work/times"
  done
  sort -n "$work/times" | awk -v name="$name" -v summary="$summary" '
    { v[NR] = $1 * 1000 }
    END {
      split(summary, s, " ")
      median = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      p95 = v[int(NR * 0.95 + 0.999)]
      printf "/api/history last %-5s (%s, %d points, %d gaps): median %.1f ms, p95 %.1f ms over %d requests (goal p95 at most 50 ms: %s)\n",
        name, s[1], s[2], s[3], median, p95, NR, (p95 <= 50 ? "met" : "NOT met")
    }'
done
stop_packlog
echo "database: $database"
