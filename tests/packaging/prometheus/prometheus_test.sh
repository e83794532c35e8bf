#!/usr/bin/env bash
# Debian's Prometheus server over two packlogs, each on a simulated bus of its own, with the
# shipped alert rules, everything on loopback. Checks through Prometheus's HTTP API that
#  - every unit that answers on either bus is scraped (zelk_unit_up 1 for each instance and
#    unit), and a polled unit that never answered exports no zelk_unit_up at all;
#  - the error word set for one module in packsim's scenario becomes a firing ZelkModuleError
#    with that bus's instance, the unit and the error's name, and nothing else alerts;
#  - every shipped rule evaluates without error in the real server.
# Each wait has a deadline; Prometheus must then stop cleanly on SIGTERM. Prints the run's time.
# Usage: prometheus_test.sh PACKLOG PACKSIM
set -euo pipefail
packlog=$1
packsim=$2
root=$(cd "$(dirname "$0")/../../.." && pwd)
rules=$root/packaging/prometheus/zelk-alerts.yml
deadline_s=90
started=$(date +%s.%N)

source "$root/scripts/lib.sh"
use_private_runtime

fail() {
  echo "prometheus_test: $*" >&2
  for log in "$work"/*.log; do
    echo "--- ${log##*/}:" >&2
    tail -n 20 "$log" >&2
  done
  exit 1
}

# Runs command $2... again every half second until it succeeds or $1 seconds have passed.
wait_until() {
  local seconds=$1
  shift
  local end=$(($(date +%s) + seconds))
  until "$@"; do
    [ "$(date +%s)" -lt "$end" ] || return 1
    sleep 0.5
  done
}

# A bus of modules that keep the values they are given, healthy unless a line says otherwise:
# one "ID UNIT [extra scenario line]" per module.
write_bus() {
  local module id unit extra
  for module in "$@"; do
    read -r id unit extra <<<"$module"
    printf 'module %s %s\n  live no\n  cells 3650 3660 3655 3650 3645 3660 3655\n  cell-temp 25\n' "$id" "$unit"
    [ -z "$extra" ] || printf '  %s\n' "$extra"
  done
}

# Bus A: units 1-3. Bus B: units 1 and 2; unit 2 has raised error bit 12, electronics_failure.
# Both packlogs poll units 1-4, so each has a unit that never answers.
write_bus "1001 1" "1002 2" "1003 3" >"$work/bus-a.txt"
write_bus "2001 1" "2002 2 errors 4096" >"$work/bus-b.txt"
start_packsim "$packsim" --port COM1 --scenario "$work/bus-a.txt" >"$work/packsim-a.log" 2>&1
start_packsim "$packsim" --port COM2 --scenario "$work/bus-b.txt" >"$work/packsim-b.log" 2>&1
packlog_log=$work/packlog-a.log start_packlog "$packlog" --port COM1 --units 1-4 --db "$work/a.sqlite" --http 127.0.0.1:0
target_a=${http#http://}
packlog_log=$work/packlog-b.log start_packlog "$packlog" --port COM2 --units 1-4 --db "$work/b.sqlite" --http 127.0.0.1:0
target_b=${http#http://}

# Short intervals so the test takes seconds; port 0 lets the system pick a free port, which
# Prometheus then names in its log.
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
rule_files:
  - $rules
scrape_configs:
  - job_name: zelk
    static_configs:
      - targets: ['$target_a', '$target_b']
EOF
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address=127.0.0.1:0 >"$work/prometheus.log" 2>&1 &
prometheus_pid=$!
track "$prometheus_pid"
listening() {
  api=$(grep -o 'msg="Listening on" address=127.0.0.1:[0-9]*' "$work/prometheus.log" | grep -o '127.0.0.1:[0-9]*' || true)
  [ -n "$api" ] || { kill -0 "$prometheus_pid" 2>/dev/null || fail "prometheus ended at its start"; return 1; }
}
wait_until 30 listening || fail "prometheus did not say where it listens within 30 s"
api=http://$api/api/v1

# zelk_unit_up as Prometheus holds it now, as "instance unit value" lines, sorted.
unit_up() {
  curl -sf "$api/query" --data-urlencode "query=zelk_unit_up" \
    | jq -r '.data.result[] | "\(.metric.instance) \(.metric.unit) \(.value[1])"' | sort
}
expected_up=$(printf '%s 1 1\n%s 2 1\n%s 3 1\n%s 1 1\n%s 2 1\n' \
  "$target_a" "$target_a" "$target_a" "$target_b" "$target_b" | sort)
# Lines of $2 missing from $1.
missing_lines() { comm -13 <(echo "$1") <(echo "$2"); }
scraped() { [ -z "$(missing_lines "$(unit_up)" "$expected_up")" ]; }
wait_until "$deadline_s" scraped \
  || fail "zelk_unit_up after ${deadline_s} s:"$'\n'"$(unit_up)"$'\n'"expected:"$'\n'"$expected_up"
# Each packlog has scraped its units; its unit 4, never heard, must be absent and not 0.
[ "$(unit_up)" = "$expected_up" ] \
  || fail "zelk_unit_up beyond the units that answered:"$'\n'"$(unit_up)"$'\n'"expected:"$'\n'"$expected_up"

# Every alert, pending or firing, as "name state instance unit error" lines.
alerts() {
  curl -sf "$api/alerts" \
    | jq -r '.data.alerts[] | "\(.labels.alertname) \(.state) \(.labels.instance) \(.labels.unit) \(.labels.error) \(.labels.severity)"' | sort
}
# Until the first scrape, absent(up) is true and ZelkPacklogMissing is rightly pending; the
# rule groups are evaluated one after the other, so it can outlive the first scrape by one
# evaluation. The alerts must come to be exactly the module error, and stay so for three
# evaluations.
expected_alerts="ZelkModuleError firing $target_b 2 electronics_failure critical"
alerted() { [ "$(alerts)" = "$expected_alerts" ]; }
wait_until "$deadline_s" alerted \
  || fail "alerts after ${deadline_s} s:"$'\n'"$(alerts)"$'\n'"expected:"$'\n'"$expected_alerts"
sleep 3
[ "$(alerts)" = "$expected_alerts" ] \
  || fail "alerts beyond the module error:"$'\n'"$(alerts)"$'\n'"expected:"$'\n'"$expected_alerts"

rule_health=$(curl -sf "$api/rules" | jq -r '.data.groups[].rules[] | select(.health != "ok") | "\(.name): \(.health) \(.lastError)"')
[ -z "$rule_health" ] || fail "rules the server could not evaluate:"$'\n'"$rule_health"
rule_count=$(curl -sf "$api/rules" | jq '[.data.groups[].rules[]] | length')
[ "$rule_count" -eq "$(grep -c -- '- alert:' "$rules")" ] || fail "the server loaded $rule_count rules"

# A clean stop: status 0 within 30 s of SIGTERM.
kill -TERM "$prometheus_pid"
sleep 30 &
timer=$!
track "$timer"
status=0
wait -n -p ended "$prometheus_pid" "$timer" || status=$?
[ "$ended" = "$prometheus_pid" ] || fail "prometheus did not stop within 30 s of SIGTERM"
[ "$status" -eq 0 ] || fail "prometheus stopped with status $status after SIGTERM"
stop_started
awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "prometheus_test: passed in %.1f s\n", e - s }'
