#!/usr/bin/env bash
# Builds the Debian package (zelk-tools_1.0-1_amd64.deb) in the build folder and prints its path.
# Usage: scripts/package.sh [build-dir]   (default build-package: the programs only, no tests)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-package}
extra=()
[ -e "$build_dir/CMakeCache.txt" ] || extra=(-DZELK_TESTS=OFF)
scripts/setup.sh "$build_dir" "${extra[@]}"
(cd "$build_dir" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build_dir"/zelk-tools_*_*.deb | head -1)
echo "$(realpath "$deb")"
