#!/usr/bin/env bash
# Builds the two windowed programs for 64-bit Windows and tests them under Wine.
#   1. Qt's base module (Core, Gui, Widgets, Test; the windows and offscreen platform plugins),
#      cross-built once from Debian's own Qt source package into a cache folder
#      (ZELK_QT_CACHE, default ~/.cache/zelk-qt-mingw). Later runs reuse it.
#   2. packview.exe and packaddr.exe with their tests, built against it.
#   3. A zip with both programs and the DLLs and plugins they load.
#   4. Both windows' tests under Wine, offscreen.
#   5. docs/packview-wine.png: the monitor's own window, built for Windows and run under Wine,
#      polling the native packsim on a pseudo-terminal linked in as COM5 (offscreen: no display).
# Usage: scripts/build-windows-qt.sh [build-dir]   (default build-windows-qt)
#   The snapshot needs packsim from the normal build (NATIVE_BUILD, default build).
# The Qt step takes about half an hour on two cores; run it niced on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build_dir=$(realpath -m "${1:-build-windows-qt}")
cache=${ZELK_QT_CACHE:-$HOME/.cache/zelk-qt-mingw}
qt_prefix=$cache/qt6-mingw64
toolchain=$source_dir/cmake/toolchain-mingw64.cmake
jobs=${JOBS:-$(nproc)}
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/work}

say() { echo "== $(date -u +%H:%M:%S) $*"; }
source scripts/wine-com-port.sh

# Debian's source package for the Qt the host tools come from (moc, rcc and uic run on the
# host and must be the same version as the libraries built here).
fetch_qt_source() {
  local version
  version=$(dpkg-query -W -f='${source:Version}' qt6-base-dev)
  if [ -d "$cache/src/qtbase" ] && [ "$(cat "$cache/src/version" 2>/dev/null)" = "$version" ]; then
    return
  fi
  say "fetching the source of qt6-base $version"
  # A private apt configuration that adds the source lists, so the system's own is untouched.
  local apt_dir=$cache/apt
  rm -rf "$apt_dir" "$cache/src"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$apt_dir/sources.list.d" "$cache/src"
  local list
  for list in /etc/apt/sources.list.d/*.sources; do
    [ -e "$list" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$list" >"$apt_dir/sources.list.d/$(basename "$list")"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list >"$apt_dir/sources.list"
  else
    : >"$apt_dir/sources.list"
  fi
  local apt_options=(
    -o "Dir::Etc::sourcelist=$apt_dir/sources.list"
    -o "Dir::Etc::sourceparts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache::archives=$apt_dir/archives"
    -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
    -o "APT::Sandbox::User=root"
  )
  apt-get "${apt_options[@]}" update -qq
  (cd "$cache/src" && apt-get "${apt_options[@]}" source --only-source -qq "qt6-base=$version")
  local unpacked
  unpacked=$(find "$cache/src" -mindepth 1 -maxdepth 1 -type d -name 'qt6-base-*' | head -1)
  mv "$unpacked" "$cache/src/qtbase"
  echo "$version" >"$cache/src/version"
}

# Qt 6.4.2's windows platform plugin takes its dynamic-OpenGL path whenever dynamicgl is on,
# which mingw turns on by default, even when OpenGL itself is off: it then names OpenGL classes
# that were not built. Guard that path by OpenGL as well (only this plugin's file changes).
patch_qt_source() {
  local file=$cache/src/qtbase/src/plugins/platforms/windows/qwindowswindow.cpp
  sed -i 's/^#if QT_CONFIG(dynamicgl)$/#if QT_CONFIG(dynamicgl) \&\& QT_CONFIG(opengl)/' "$file"
}

build_qt() {
  if [ -f "$qt_prefix/lib/cmake/Qt6Widgets/Qt6WidgetsConfig.cmake" ] && [ -f "$qt_prefix/lib/cmake/Qt6Test/Qt6TestConfig.cmake" ]; then
    say "Qt for Windows found in $qt_prefix"
    return
  fi
  fetch_qt_source
  patch_qt_source
  say "configuring Qt for Windows"
  local qt_build=$cache/build
  # Only what the two windows need. Debian's source has no tablet library (wintab), hence no
  # tablet events; OpenGL, networking and the rest are not used by the programs. Without
  # Direct2D, Gui builds no DirectWrite font database, so the windows plugin must not ask for it
  # (directwrite3 off): it then lists fonts through GDI.
  cmake -S "$cache/src/qtbase" -B "$qt_build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$qt_prefix" \
    -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_QMAKE_TARGET_MKSPEC=win32-g++ \
    -DBUILD_SHARED_LIBS=ON \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF \
    -DFEATURE_tabletevent=OFF \
    -DFEATURE_opengl=OFF -DFEATURE_vulkan=OFF -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF \
    -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF \
    -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF -DFEATURE_testlib_selfcover=OFF \
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_png=OFF \
    -DFEATURE_system_jpeg=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_harfbuzz=OFF \
    -DFEATURE_system_doubleconversion=OFF -DFEATURE_zstd=OFF >"$cache/configure.log" 2>&1 \
    || { tail -40 "$cache/configure.log"; exit 1; }
  say "building Qt for Windows (log: $cache/build.log)"
  cmake --build "$qt_build" -j "$jobs" >"$cache/build.log" 2>&1 || { tail -40 "$cache/build.log"; exit 1; }
  cmake --install "$qt_build" >"$cache/install.log" 2>&1
  say "Qt for Windows installed in $qt_prefix"
}

# The two programs and every test that builds for Windows (the windows' among them), against the
# Qt above.
build_programs() {
  say "building packview.exe and packaddr.exe in $build_dir"
  cmake -S "$source_dir" -B "$build_dir" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_FIND_ROOT_PATH="$qt_prefix" \
    -DCMAKE_PREFIX_PATH="$qt_prefix" \
    -DQT_HOST_PATH=/usr \
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DZELK_GUI=ON >/dev/null
  cmake --build "$build_dir" -j "$jobs"
}

# The DLLs an executable or DLL loads that are not part of Windows: Qt's and the compiler's.
dll_search_path=("$qt_prefix/bin" /usr/x86_64-w64-mingw32/lib /usr/lib/gcc/x86_64-w64-mingw32/*-posix)
copy_dependencies() {
  local file=$1 target=$2 name found dir
  for name in $(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^\s*DLL Name: //p'); do
    [ -e "$target/$name" ] && continue
    found=
    for dir in "${dll_search_path[@]}"; do
      [ -e "$dir/$name" ] && { found=$dir/$name; break; }
    done
    [ -n "$found" ] || continue   # a system DLL
    cp "$found" "$target/"
    copy_dependencies "$found" "$target"
  done
}

# A folder that runs on Windows as it is: both programs, the Qt DLLs and the plugins they load.
make_zip() {
  local stage=$build_dir/zelk-tools-windows
  rm -rf "$stage" "$build_dir/zelk-tools-windows.zip"
  mkdir -p "$stage/platforms" "$stage/styles"
  cp "$build_dir/packview/packview.exe" "$build_dir/packaddr/packaddr.exe" "$stage/"
  cp "$qt_prefix/plugins/platforms/qwindows.dll" "$stage/platforms/"
  cp "$qt_prefix"/plugins/styles/*.dll "$stage/styles/" 2>/dev/null || true
  local binary
  for binary in "$stage"/*.exe "$stage"/platforms/*.dll "$stage"/styles/*.dll; do
    [ -e "$binary" ] && copy_dependencies "$binary" "$stage"
  done
  x86_64-w64-mingw32-strip --strip-unneeded "$stage"/*.exe "$stage"/*.dll "$stage"/*/*.dll
  (cd "$build_dir" && zip -qr9 zelk-tools-windows.zip zelk-tools-windows)
  say "zip: $build_dir/zelk-tools-windows.zip, $(du -k "$build_dir/zelk-tools-windows.zip" | cut -f1) KiB"
}

# The windows' tests under Wine, offscreen, in a private prefix.
run_tests() {
  export WINEPREFIX=$build_dir/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1
  wine cmd /c exit </dev/null >/dev/null 2>&1
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  # Qt's DLLs load the compiler's thread library, which lives beside mingw's other libraries.
  export WINEPATH="$(winepath -w "$qt_prefix/bin");$(winepath -w /usr/x86_64-w64-mingw32/lib)"
  # Wine keeps the host's QT_* variables from Windows programs (they would be meant for the
  # host's Qt) and hands on WINEQT_* under the QT_* name instead.
  export WINEQT_PLUGIN_PATH="$(winepath -w "$qt_prefix/plugins")"
  # There is no display for the windows platform plugin, and the offscreen one reads its fonts
  # from one folder and, without fontconfig, falls back from a missing family to any it has: give
  # it only Liberation Sans, made to the measures of Arial.
  local fonts=$build_dir/wine-fonts
  rm -rf "$fonts" && mkdir -p "$fonts"
  ln -s /usr/share/fonts/truetype/liberation/LiberationSans-*.ttf "$fonts/"
  export WINEQT_QPA_PLATFORM=offscreen
  export WINEQT_QPA_FONTDIR="$(winepath -w "$fonts")"
  say "the tests under Wine (the windows' offscreen)"
  (cd "$build_dir" && ctest --output-on-failure --timeout 600 -j "$jobs")
}

# The monitor under Wine against packsim: four modules on COM5, unit 1 shown after 12 s.
snapshot() {
  local packsim work
  packsim=$(realpath "${NATIVE_BUILD:-build}")/packsim/packsim
  [ -x "$packsim" ] || { echo "snapshot: no packsim in ${NATIVE_BUILD:-build} (build it first)" >&2; exit 1; }
  work=$(mktemp -d)
  start_packsim_as_wine_port "$packsim" COM5 "$work" --units 4 || exit 1
  say "the monitor under Wine on COM5 -> $terminal"
  local status=0
  timeout 120 wine "$build_dir/packview/packview_snapshot.exe" --port COM5 --unit 1 --after 12 \
    "$(winepath -w "$source_dir/docs/packview-wine.png")" || status=$?
  kill "$packsim_pid" 2>/dev/null; wait "$packsim_pid" 2>/dev/null || true
  rm -f "$WINEPREFIX/dosdevices/com5"
  rm -rf "$work"
  [ "$status" -eq 0 ] || { echo "snapshot: packview_snapshot.exe exited with $status" >&2; exit 1; }
  say "snapshot: docs/packview-wine.png"
}

started=$SECONDS
build_qt
qt_done=$SECONDS
say "Qt step took $((qt_done - started)) s"
[ "${ZELK_QT_ONLY:-0}" = 1 ] && exit 0
build_programs
make_zip
run_tests
snapshot
say "done in $((SECONDS - started)) s (Qt $((qt_done - started)) s)"
