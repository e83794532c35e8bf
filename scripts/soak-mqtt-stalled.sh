#!/usr/bin/env bash
# Soak run of packlog against an MQTT broker that stops reading, not part of the tests: packlog
# polls 16 simulated modules and publishes to a real mosquitto on loopback, which is then stopped
# (SIGSTOP: its connection stays open, nothing is read or answered). Prints packlog's resident
# memory every 10 s, the messages it dropped (zelk_mqtt_messages_dropped_total), and the growth
# of resident memory over the stalled time (goal: flat, under 1 MiB).
# Usage: scripts/soak-mqtt-stalled.sh [seconds stalled (default 100)] [build-dir (default build)]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-100}"
build_dir="${2:-build}"
[ -f "$build_dir/CMakeCache.txt" ] || scripts/setup.sh "$build_dir"
cmake --build "$build_dir" --target packsim packlog -- -j2 >/dev/null

source scripts/lib.sh
use_private_runtime
broker=""
# A stopped broker takes no SIGTERM until it runs again.
trap '[ -z "$broker" ] || kill -CONT "$broker" 2>/dev/null || true; stop_started; rm -rf "$work"' EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" 2>"$work/mosquitto.err" &
broker=$!
track "$broker"
start_packsim "$build_dir/packsim/packsim" --port COM1 --units 16 >/dev/null
# Every sweep's states, the heaviest the queue can be given.
start_packlog "$build_dir/packlog/packlog" --port COM1 --db "$work/soak.sqlite" --http 127.0.0.1:0 \
  --mqtt "127.0.0.1:$port" --publish-every 0
for _ in $(seq 100); do grep -q "mqtt: connected" "$work/packlog.err" && break; sleep 0.1; done
grep -q "mqtt: connected" "$work/packlog.err" || { echo "soak: packlog did not connect: $(cat "$work/packlog.err")" >&2; exit 1; }
sleep 5 # every unit announced and published once

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$packlog_pid/status"; }
dropped() { curl -s "$http/metrics" | awk '/^zelk_mqtt_messages_dropped_total/ { print $2 }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }

kill -STOP "$broker"
start=$(rss_kib)
echo "soak: packlog polling 16 modules, broker 127.0.0.1:$port stopped for $seconds s ($(date '+%F %T'))"
echo "0 s: resident $(mib "$start") MiB, dropped $(dropped)"
for elapsed in $(seq 10 10 "$seconds"); do
  sleep 10
  echo "$elapsed s: resident $(mib "$(rss_kib)") MiB, dropped $(dropped)"
done
end=$(rss_kib)
awk -v s="$start" -v e="$end" 'BEGIN {
  printf "summary: resident %.2f MiB when the broker stopped, %.2f MiB at the end: growth %+.2f MiB (goal under 1 MiB: %s)\n",
    s / 1024, e / 1024, (e - s) / 1024, ((e - s) / 1024 < 1 ? "met" : "NOT met")
}'
grep "mqtt:" "$work/packlog.err" | sed 's/^/packlog said: /'
