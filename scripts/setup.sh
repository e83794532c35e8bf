#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, where they are missing, then
# configures and builds. The build installs the npm packages that the page and its browser tests
# pin (the machine's Node.js and npm; no browser is downloaded: the tests use Debian's Chromium)
# into the build folder. Usage: [TARGETS="a b"] [ZELK_ARCH=arm64] scripts/setup.sh [build-dir] [extra cmake options...]
# ZELK_ARCH=arm64 cross-builds for 64-bit ARM Linux: it installs the cross compiler, qemu-user and
# the arm64 copies of the linked libraries (Debian multiarch) and configures with the toolchain file.
set -euo pipefail
cd "$(dirname "$0")/.."

# The development packages of the libraries the programs link. A cross build needs them for the
# target architecture as well (header-only ones such as nlohmann-json and CLI11 are not here);
# the windows' libraries only when it builds the windows. packlog serves HTTP with libmicrohttpd
# and GnuTLS; cpp-httplib (with OpenSSL) is the tests' HTTP client.
window_libraries=(qt6-base-dev libgl-dev)
linked_libraries=(libsqlite3-dev libmicrohttpd-dev libgnutls28-dev libcpp-httplib-dev libmosquitto-dev libssl-dev
                  libyaml-cpp-dev libcrypt-dev)

packages=(
  build-essential cmake pkg-config
  "${window_libraries[@]}" "${linked_libraries[@]}" fonts-liberation
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb xauth
  sqlite3 nlohmann-json3-dev libcli11-dev
  mosquitto mosquitto-clients python3-jinja2 openssl prometheus jq chromium faketime
  g++-mingw-w64-x86-64-posix wine64 wine
  lintian desktop-file-utils fakeroot dpkg-dev file systemd zip ccache curl
)

# The cross targets: Debian architecture, CMake toolchain file.
declare -A toolchains=([arm64]=cmake/toolchain-aarch64.cmake)
arch=${ZELK_ARCH:-}
cross_options=()
if [ -n "$arch" ]; then
  [ -n "${toolchains[$arch]:-}" ] || { echo "setup: no cross build for ZELK_ARCH=$arch (known: ${!toolchains[*]})" >&2; exit 1; }
  packages+=("crossbuild-essential-$arch" qemu-user-static)
  cross_libraries=("${linked_libraries[@]}")
  [[ " $* " == *" -DZELK_GUI=OFF "* ]] || cross_libraries+=("${window_libraries[@]}")
  # yaml-cpp's development package cannot be installed for two architectures at once: the cross
  # build uses the build machine's headers and the target's library (packlog/http/CMakeLists.txt).
  declare -A target_only=([libyaml-cpp-dev]=libyaml-cpp0.7)
  for library in "${cross_libraries[@]}"; do
    packages+=("${target_only[$library]:-$library}:$arch")
  done
  cross_options=(-DCMAKE_TOOLCHAIN_FILE="$PWD/${toolchains[$arch]}")
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  if [ -n "$arch" ] && [ "$arch" != "$(dpkg --print-architecture)" ] \
     && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    "${sudo_cmd[@]}" dpkg --add-architecture "$arch"
  fi
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build_dir="${1:-build}"
shift || true
# ccache keeps rebuilds of the several trees (normal, sanitizers, fuzz, Windows) short; paths
# below the checkout are hashed relative to it, so another clone of the same commit hits too.
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cross_options[@]}" "$@" >/dev/null
# TARGETS (blank-separated) limits the build to those targets; everything by default.
targets=()
for target in ${TARGETS:-}; do
  targets+=(--target "$target")
done
cmake --build "$build_dir" -j "$(nproc)" "${targets[@]}"
