#!/usr/bin/env bash
# packlog's polling figures, not a test:
#   a) the sweep over 16 answering modules with measurements only ("04", packlog's
#      --measurements-only), read from its zelk_sweep_duration_seconds gauge every half second,
#      against the floor: each answer's bytes at 19200 baud (0.52 ms each, the byte counts taken
#      from packsim's own log) plus packsim's latency, summed over the 16 units (goal: at most
#      1.25 x the floor);
#   b) packlog's processor time while it polls 16 modules on its normal schedule, read from
#      /proc/<pid>/stat (goal: below 1 % of one core);
#   c) then, on the same packlog, how long /metrics with those 16 units takes to answer over
#      loopback, median and 95th percentile of 200 requests on one kept-alive connection, as a
#      scraper asks (goal: under 20 ms at the median).
# Usage: scripts/bench-packlog.sh [build-dir (default build)] [seconds measured (default 60)]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
measure_s="${2:-60}"
latency_ms=5
sweep_samples=40
metrics_requests=200
[ -f "$build_dir/CMakeCache.txt" ] || scripts/setup.sh "$build_dir"
cmake --build "$build_dir" --target packsim packlog -- -j2 >/dev/null

source scripts/lib.sh
use_private_runtime
start_packsim "$build_dir/packsim/packsim" --port COM1 --units 16 --latency "$latency_ms" --log >"$work/sim.log"

# Starts packlog on the simulator with the given options; sets packlog_pid and http.
start_bench_packlog() {
  start_packlog "$build_dir/packlog/packlog" --port COM1 --db "$work/bench.sqlite" --http 127.0.0.1:0 "$@"
}

echo "-- a) sweep of 16 modules, measurements only, against its floor"
start_bench_packlog --measurements-only
sleep 3 # past the identity sweep
: >"$work/sweeps"
for _ in $(seq "$sweep_samples"); do
  curl -s "$http/metrics" | awk '$1 == "zelk_sweep_duration_seconds" { print $2 }' >>"$work/sweeps"
  sleep 0.5
done
stop_packlog
# The last sweeps' answers are all measurements: mean bytes per answer over the last 16 x 20.
bytes=$(grep -o 'answer in [0-9.]* ms, [0-9]* bytes' "$work/sim.log" | tail -n 320 | awk '{ s += $5; n++ } END { print s / n }')
sort -n "$work/sweeps" | awk -v bytes="$bytes" -v latency="$latency_ms" '
  { v[NR] = $1 * 1000; sum += v[NR] }
  END {
    floor = 16 * (bytes * 10000 / 19200 + latency)
    median = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "packlog sweep: median %.1f ms, mean %.1f ms, fastest %.1f ms, slowest %.1f ms over %d sweeps\n", median, sum / NR, v[1], v[NR], NR
    printf "floor: 16 x (%.1f answer bytes x 0.521 ms + %d ms latency) = %.1f ms; median / floor = %.3f (goal at most 1.25: %s); the monitor takes 8000 ms\n",
      bytes, latency, floor, median / floor, (median / floor <= 1.25 ? "met" : "NOT met")
  }'

echo "-- b) processor time while polling 16 modules, normal schedule, ${measure_s} s"
start_bench_packlog
sleep 5
before=$(cpu_ticks "$packlog_pid")
sleep "$measure_s"
after=$(cpu_ticks "$packlog_pid")
sweeps=$(curl -s "$http/metrics" | awk '/^zelk_requests_total.*"answered"/ { s += $2 } END { print s }')
awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v s="$measure_s" -v answered="$sweeps" 'BEGIN {
  used = t / hz; share = used / s * 100
  printf "packlog polling: %.2f s of processor in %d s = %.3f %% of one core (goal below 1 %%: %s); %d answers stored in all\n",
    used, s, share, (share < 1 ? "met" : "NOT met"), answered
}'

echo "-- c) /metrics with 16 units over loopback, ${metrics_requests} requests on one connection"
samples=$(curl -s "$http/metrics" | grep -vc '^#')
requests=()
for _ in $(seq "$metrics_requests"); do
  requests+=(-o /dev/null "$http/metrics")
done
curl -s -w '%{time_total}\n' "${requests[@]}" | sort -n | awk -v samples="$samples" '
  { v[NR] = $1 * 1000 }
  END {
    median = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    p95 = v[int(NR * 0.95 + 0.999999)]
    printf "/metrics (%d samples): median %.2f ms, p95 %.2f ms, slowest %.2f ms over %d requests (goal median under 20 ms: %s)\n",
      samples, median, p95, v[NR], NR, (median < 20 ? "met" : "NOT met")
  }'
stop_packlog
