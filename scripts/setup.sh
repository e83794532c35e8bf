#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, where they are missing, then
# configures and builds. The build installs the npm packages that the page and its browser tests
# pin (the machine's Node.js and npm; no browser is downloaded: the tests use Debian's Chromium)
# into the build folder. Usage: [TARGETS="a b"] scripts/setup.sh [build-dir] [extra cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config
  qt6-base-dev libgl-dev fonts-liberation
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth
  libsqlite3-dev sqlite3 libcpp-httplib-dev nlohmann-json3-dev libcli11-dev libmosquitto-dev
  libssl-dev libyaml-cpp-dev libcrypt-dev
  mosquitto mosquitto-clients openssl prometheus chromium
  g++-mingw-w64-x86-64-posix wine64 wine
  lintian desktop-file-utils fakeroot dpkg-dev file systemd zip ccache
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build_dir="${1:-build}"
shift || true
# ccache keeps rebuilds of the several trees (normal, sanitizers, fuzz, Windows) short; paths
# below the checkout are hashed relative to it, so another clone of the same commit hits too.
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
# TARGETS (blank-separated) limits the build to those targets; everything by default.
targets=()
for target in ${TARGETS:-}; do
  targets+=(--target "$target")
done
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
