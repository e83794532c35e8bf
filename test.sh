#!/usr/bin/env bash
# Sets up, builds and runs every test: the whole suite; the whole suite again built with
# AddressSanitizer and UndefinedBehaviorSanitizer; a short run of every fuzz target; the layers
# without Qt built for Windows and tested under Wine, and for arm64 under qemu-user; the Debian
# package checked.
# --quick runs the first part only. Further arguments go to ctest (e.g. -R FrameReader).
set -euo pipefail
cd "$(dirname "$0")"

quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
  shift
fi

run_suite() {
  local dir=$1
  shift
  echo "== tests in $dir"
  (cd "$dir" && QT_QPA_PLATFORM=offscreen ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@")
}

# Each stage's time (build and tests), printed again together at the end.
started=$SECONDS
stage_started=$SECONDS
stage_times=()
stage_took() {
  stage_times+=("$1 $((SECONDS - stage_started)) s")
  echo "== $1 stage took $((SECONDS - stage_started)) s"
  stage_started=$SECONDS
}

scripts/setup.sh build
run_suite build "$@"
stage_took suite
[ "$quick" -eq 1 ] && exit 0

# The sanitizers watch the code that handles bytes from outside: the serial line, the frames and
# the protocol, packsim, packlog with its store, HTTP and MQTT. The windows and their painted
# widgets are left out (drawing through Qt, tested by the suite above; instrumented, they made
# this stage's build the longest of all), as are the benchmarks and soak programs, which nothing
# runs here.
scripts/setup.sh build-sanitize -DZELK_SANITIZE=ON -DZELK_TOOLS=OFF -DZELK_GUI=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-sanitize "$@"
stage_took sanitizer

# Only the fuzz targets: the rest of this build would repeat the suite above with another compiler.
source scripts/fuzz-targets.sh
fuzz_targets=""
for target in $FUZZ_TARGETS; do
  fuzz_targets+=" ${target}_fuzz ${target}_replay"
done
TARGETS="$fuzz_targets" CXX=clang++ scripts/setup.sh build-fuzz -DZELK_GUI=OFF -DZELK_FUZZ=ON
run_suite build-fuzz -R '^(fuzz|replay)\.'
stage_took fuzz

# The layers without Qt cross-built for Windows, their tests and the Win32 serial device under Wine.
scripts/test-windows.sh build build-windows "$@"
stage_took Windows

# The layers without Qt and packlog cross-built for arm64, their tests under qemu-user, and arm64
# packlog on arm64 packsim end to end.
scripts/test-arm64.sh build-arm64 "$@"
stage_took arm64

# The Debian package: built from the tree above, lintian, installed, run, removed (needs root).
if [ "$(id -u)" -eq 0 ]; then
  scripts/check-package.sh build
else
  echo "== package check skipped: dpkg -i needs root"
fi
stage_took package

printf '== %s\n' "${stage_times[@]}"

echo "== all tests passed in $((SECONDS - started)) s"
