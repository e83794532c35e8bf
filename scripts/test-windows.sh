#!/usr/bin/env bash
# Cross-builds the layers without Qt for 64-bit Windows (mingw-w64) and runs their tests under
# Wine, plus the Win32 serial device on a pseudo-terminal against the native packsim.
# Usage: scripts/test-windows.sh [native-build-dir] [cross-build-dir] [ctest arguments...]
#   native-build-dir (default build) must hold a built packsim.
set -euo pipefail
cd "$(dirname "$0")/.."
native=$(realpath "${1:-build}")
cross=$(realpath -m "${2:-build-windows}")
shift 2 || shift $#
started=$SECONDS

[ -x "$native/packsim/packsim" ] || { echo "test-windows: no packsim in $native (build it first)" >&2; exit 1; }

export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# Built for these tests only, so line tables are all the debug information it needs.
cmake -S . -B "$cross" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DZELK_GUI=OFF \
  -DZELK_NATIVE_PACKSIM="$native/packsim/packsim" >/dev/null
cmake --build "$cross" -j "$(nproc)"
built=$SECONDS

# A Wine prefix of our own, made on first use. Wine's server is started first and left running
# with its output sent away: otherwise ctest waits on the helper processes Wine leaves behind.
export WINEPREFIX=$cross/wineprefix
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="   # no Mono or Gecko installer prompts
mkdir -p "$WINEPREFIX"
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT

echo "== Windows tests under Wine in $cross"
(cd "$cross" && ctest --output-on-failure --timeout 300 -j "$(nproc)" "$@")
echo "== Windows stage: build $((built - started)) s, tests $((SECONDS - built)) s, total $((SECONDS - started)) s"
