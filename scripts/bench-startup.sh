#!/usr/bin/env bash
# Start-up time to the first painted window and idle resident memory of the monitor, against the
# same window with one label built in the same tree, on this machine: any text costs fontconfig,
# FreeType and HarfBuzz, a floor the monitor cannot go below, so the one-label window is the
# reference. The guard: the monitor within 1.9 x its start-up time and 1.15 x its resident memory,
# both measured in this run. An empty window is measured too, to show what the label costs. Not a
# test: it prints the medians of several runs, the ratios and whether the guard holds.
# Usage: scripts/bench-startup.sh [build-dir] [runs]    (QT_QPA_PLATFORM defaults to offscreen)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
runs="${2:-10}"
settle_s=2
# The monitor's limits as multiples of the one-label window's figures.
startup_limit=1.9
memory_limit=1.15

cmake --build "$build_dir" --target startup_probe_monitor startup_probe_empty startup_probe_text -- -j2 >/dev/null
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The monitor opens no port at start, but its port directory must not be someone else's.
export XDG_RUNTIME_DIR="$work"

# Runs program once; prints "<start-up in microseconds> <resident kB after settling>".
measure_once() {
  local program=$1 out="$work/out" pid shown start rss
  : >"$out"
  start=$(date +%s%N)
  "$program" >"$out" 2>/dev/null &
  pid=$!
  for _ in $(seq 300); do
    [ -s "$out" ] && break
    sleep 0.05
  done
  shown=$(head -n1 "$out")
  if [ -z "$shown" ]; then
    kill "$pid" 2>/dev/null || true
    echo "bench-startup: $program showed no window" >&2
    exit 1
  fi
  sleep "$settle_s"
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$(( (shown - start) / 1000 )) $rss"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

declare -A startup rss
for name in empty text monitor; do
  program="$build_dir/tests/bench/startup_probe_$name"
  "$program" >/dev/null 2>&1 & warm=$!; sleep 1; kill "$warm"; wait "$warm" 2>/dev/null || true # warm the file cache
  : >"$work/$name"
  for _ in $(seq "$runs"); do measure_once "$program" >>"$work/$name"; done
  startup[$name]=$(cut -d' ' -f1 "$work/$name" | median)
  rss[$name]=$(cut -d' ' -f2 "$work/$name" | median)
done

echo "platform: $QT_QPA_PLATFORM, $runs runs each, medians; memory read ${settle_s} s after the first paint"
printf '%-28s %12s %14s\n' "" "start-up ms" "resident MiB"
declare -A labels=([empty]="empty Qt window" [text]="window with one label" [monitor]="packview (TForm1)")
for name in empty text monitor; do
  label=${labels[$name]}
  awk -v l="$label" -v s="${startup[$name]}" -v r="${rss[$name]}" 'BEGIN { printf "%-28s %12.1f %14.1f\n", l, s / 1000, r / 1024 }'
done
awk -v sm="${startup[monitor]}" -v se="${startup[empty]}" -v rm="${rss[monitor]}" -v re="${rss[empty]}" \
  'BEGIN { printf "%-28s %12.2f %14.2f\n", "ratio packview / empty", sm / se, rm / re }'
awk -v st="${startup[text]}" -v se="${startup[empty]}" -v rt="${rss[text]}" -v re="${rss[empty]}" \
  'BEGIN { printf "%-28s %12.2f %14.2f\n", "ratio one label / empty", st / se, rt / re }'
awk -v sm="${startup[monitor]}" -v st="${startup[text]}" -v rm="${rss[monitor]}" -v rt="${rss[text]}" \
  -v startup_limit="$startup_limit" -v memory_limit="$memory_limit" 'BEGIN {
  time = sm / st; memory = rm / rt
  printf "%-28s %12.2f %14.2f\n", "ratio packview / one label", time, memory
  printf "%-28s %12.2f %14.2f\n", "guard (at most)", startup_limit, memory_limit
  printf "guard: start-up %.2f x (limit %.2f: %s), resident memory %.2f x (limit %.2f: %s)\n",
    time, startup_limit, (time <= startup_limit ? "holds" : "does NOT hold"),
    memory, memory_limit, (memory <= memory_limit ? "holds" : "does NOT hold")
}'
