#!/usr/bin/env bash
# Builds the Debian package (zelk-tools_1.0-1_<arch>.deb) in the build folder and prints its path.
# Usage: scripts/package.sh [build-dir]         the build machine's architecture (default build-package)
#        scripts/package.sh arm64 [build-dir]   cross-built for arm64 (default build-package-arm64)
# A new build folder holds the programs only, no tests.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=
if [ "${1:-}" = arm64 ]; then
  arch=$1
  shift
fi
build_dir=${1:-build-package${arch:+-$arch}}
extra=()
[ -e "$build_dir/CMakeCache.txt" ] || extra=(-DZELK_TESTS=OFF)
ZELK_ARCH=$arch scripts/setup.sh "$build_dir" "${extra[@]}"
# dpkg-shlibdeps finds the libraries of the package's architecture through the multiarch folders.
(cd "$build_dir" && cpack -G DEB >/dev/null)
deb=$(ls -t "$build_dir"/zelk-tools_*_*.deb | head -1)
echo "$(realpath "$deb")"
