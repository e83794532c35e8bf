#!/usr/bin/env bash
# Runs every fuzz target for the given number of seconds each (default 600) in the clang fuzz
# build, keeping each target's growing corpus in build-fuzz. A crash leaves its input in
# build-fuzz/crashes/<target>/; copy it to tests/fuzz/regressions/<target>/ to keep it as a
# regression case. Usage: scripts/fuzz.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
source scripts/fuzz-targets.sh
binaries=""
for target in $FUZZ_TARGETS; do
  binaries+=" ${target}_fuzz"
done
TARGETS="$binaries" CXX=clang++ scripts/setup.sh build-fuzz -DZELK_GUI=OFF -DZELK_FUZZ=ON >/dev/null
status=0
for target in $FUZZ_TARGETS; do
  corpus="build-fuzz/tests/fuzz/corpus/$target"
  crashes="build-fuzz/crashes/$target"
  mkdir -p "$corpus" "$crashes"
  echo "== $target for $seconds s"
  if ! "build-fuzz/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$crashes/" "$corpus" "tests/fuzz/seeds/$target" 2>&1 | grep -E '^(stat::|==|SUMMARY|INFO: Seed|#[0-9]+ *DONE)'; then
    :
  fi
  if [ -n "$(ls -A "$crashes")" ]; then
    echo "!! $target: crash inputs in $crashes"
    status=1
  fi
done
exit $status
