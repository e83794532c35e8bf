#!/usr/bin/env bash
# Writes what packlog shows the outside world into a folder, with what changes from run to run
# (times, ages, counts, energy totals) masked, so that two builds can be compared with diff -r:
# /metrics, /api/units, /api/bank, /api/fields, /api/events, /api/history, the page's files and
# every retained MQTT message (states and Home Assistant discovery), from a fixed bus of packsim
# modules whose values do not move, through a private mosquitto on loopback.
# Usage: scripts/faces-snapshot.sh OUTPUT-FOLDER [build-dir (default build)]
set -euo pipefail
cd "$(dirname "$0")/.."
output="${1:?usage: scripts/faces-snapshot.sh OUTPUT-FOLDER [build-dir]}"
build_dir="${2:-build}"
for program in packsim/packsim packlog/packlog; do
  [ -x "$build_dir/$program" ] || { echo "faces-snapshot: $build_dir/$program has not been built yet" >&2; exit 1; }
done
command -v mosquitto_sub >/dev/null || { echo "faces-snapshot: needs mosquitto and mosquitto-clients" >&2; exit 1; }
source scripts/lib.sh
use_private_runtime
mkdir -p "$output"

cat >"$work/bus.txt" <<'SCENARIO'
module 1001 1
  live no
  cells 3701 3702 3703 3704 3705 3706 3707
  current -12.3
  ntc 24.5 24.1 31.0 30.2
  max-capacity 100
  soc 80
module 1002 2
  live no
  cells 3650 3660 3670 3640 3655 3662 3668
  current 4.6
  max-capacity 100
  soc 55
  warnings 0x0010
module 1003 3
  live no
  cells 3800 3810 3805 3790 3801 3799 3802
  current 0
  max-capacity 50
  soc 95
  errors 0x0002
SCENARIO
port=$((20000 + RANDOM % 20000))
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" 2>"$work/mosquitto.err" &
track $!
start_packsim "$build_dir/packsim/packsim" --port COM1 --scenario "$work/bus.txt" >/dev/null
start_packlog "$build_dir/packlog/packlog" --port COM1 --units 1-4 --http 127.0.0.1:0 --db "$work/packlog.sqlite" \
  --commit-every 1 --store-every 1 --mqtt "127.0.0.1:$port" --bank faces --publish-every 1
# Every unit answered (or, unit 4, never will) and a commit or two went by.
for _ in $(seq 100); do
  [ "$(curl -fsS "$http/api/bank" | jq .units_online)" = 3 ] && break
  sleep 0.1
done
sleep 3

# Masks the values that differ between runs, at any depth of a JSON document.
mask_json() {
  jq -S 'walk(if type == "object" then with_entries(
      if (.key | test("^(time|taken|last_seen|age_s|answered|timeout|crc_error|mismatch|energy_.*|requests_.*|sweeps|last_sweep_seconds|t|from|to)$"))
      then .value = (if .value == null then null else "MASKED" end) else . end) else . end)'
}
for path in units bank fields events; do
  curl -fsS "$http/api/$path" | mask_json >"$output/api-$path.json"
done
# The history's shape and first value: how many points there are depends on the moment.
curl -fsS "$http/api/history?unit=1&field=voltage_v" \
  | jq -S 'with_entries(if (.value | type) == "array" then .value = {first: .value[0], some: (.value | length > 0)} else . end)
           | .t.first = "MASKED"' >"$output/api-history.json"
curl -fsS "$http/metrics" | sed -E \
  -e 's/^(zelk_(unit_last_seen_timestamp_seconds|requests_total|sweeps_total|sweep_duration_seconds|store_[a-z_]+|energy_[a-z_]+|bank_energy_[a-z_]+|mqtt_[a-z_]+)(\{[^}]*\})?) .*/\1 MASKED/' \
  >"$output/metrics.txt"
for page in / /app.js /style.css; do
  curl -fsS "$http$page" >"$output/page$(echo "$page" | tr / _)" || true
done
# Long enough for every state to go out again (--publish-every 1); each topic's last message.
mosquitto_sub -h 127.0.0.1 -p "$port" -t '#' -v -W 4 2>/dev/null | tac | awk '!seen[$1]++' | sort >"$work/mqtt.txt" || true
while IFS= read -r line; do
  topic=${line%% *}
  payload=${line#* }
  printf '%s ' "$topic"
  if jq -e . >/dev/null 2>&1 <<<"$payload"; then mask_json <<<"$payload" | jq -c .; else echo "$payload"; fi
done <"$work/mqtt.txt" >"$output/mqtt.txt"
stop_packlog
echo "faces-snapshot: $(ls "$output" | wc -l) files in $output"
