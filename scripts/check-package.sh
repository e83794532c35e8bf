#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, installs it on this machine, runs the
# installed programs briefly, then removes it again. Needs root (dpkg).
# Usage: scripts/check-package.sh [build-dir]   (default build, as test.sh leaves it)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build}

deb=$(scripts/package.sh "$build_dir" | tail -1)
echo "== package: $deb ($(du -k "$deb" | cut -f1) KiB)"
dpkg-deb --field "$deb" Package Version Architecture Depends Recommends

echo "== lintian"
lintian --fail-on error --info "$deb" || { echo "lintian found errors"; exit 1; }

work=$(mktemp -d)
packsim_pid=
installed=0
cleanup() {
  [ -n "$packsim_pid" ] && kill "$packsim_pid" 2>/dev/null && wait "$packsim_pid" 2>/dev/null
  [ "$installed" -eq 1 ] && dpkg -r zelk-tools >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "== install"
dpkg -i "$deb" >/dev/null
installed=1
for program in packview packaddr packsim; do
  [ -x "/usr/bin/$program" ] || { echo "missing /usr/bin/$program"; exit 1; }
  man -w "$program" >/dev/null || { echo "no man page for $program"; exit 1; }
done
desktop-file-validate /usr/share/applications/packview.desktop /usr/share/applications/packaddr.desktop
for size in 48 64 128 256; do
  for icon in packview packaddr; do
    file "/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png" | grep -q "PNG image data, $size x $size" \
      || { echo "icon $icon at $size px missing or of the wrong size"; exit 1; }
  done
done

# The installed man page as a reader sees it, plain text.
man_text() {
  LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$(man -w "$1")" 2>/dev/null | col -b
}
# A man page made from --help must carry what the program's --help says: each named text must be
# in it.
expect_in_man_page() {
  local program=$1 page text
  shift
  page=$(man_text "$program")
  for text in "$@"; do
    grep -qF -- "$text" <<<"$page" || { echo "man $program does not mention $text"; exit 1; }
  done
}

/usr/bin/packsim --help >/dev/null
expect_in_man_page packsim --port --units --fault --scenario --echo --version hangup
if [ -x /usr/bin/packlog ]; then
  /usr/bin/packlog --help >/dev/null
  expect_in_man_page packlog --keep-minute-days --mqtt --store-every --offline-s --csv --resolution \
    http://127.0.0.1:8485/ packlog@.service "Exit status"
  getent passwd packlog >/dev/null || { echo "no packlog user"; exit 1; }
  id -nG packlog | tr ' ' '\n' | grep -qx dialout || { echo "packlog is not in dialout"; exit 1; }
  systemd-analyze verify --man=no packlog@COM1.service
  promtool check rules /usr/share/zelk-tools/prometheus/zelk-alerts.yml >/dev/null \
    || { echo "the installed alert rules are missing or do not load"; exit 1; }
  if systemctl is-enabled packlog@COM1.service >/dev/null 2>&1; then
    echo "packlog@COM1.service is enabled by the package"; exit 1
  fi
fi

# The installed monitor against the installed simulator, offscreen, for a few seconds: it must
# still be running when stopped (a crash or an early exit fails).
export XDG_RUNTIME_DIR=$work/run
mkdir -m 0700 "$XDG_RUNTIME_DIR"
/usr/bin/packsim --port COM1 --units 2 >"$work/packsim.log" 2>&1 &
packsim_pid=$!
for _ in $(seq 100); do
  [ -L "$XDG_RUNTIME_DIR/zelk/ports/COM1" ] && break
  sleep 0.1
done
for program in packview packaddr; do
  status=0
  QT_QPA_PLATFORM=offscreen timeout 5 "/usr/bin/$program" >"$work/$program.log" 2>&1 || status=$?
  if [ "$status" -ne 124 ]; then
    cat "$work/$program.log"
    echo "installed $program stopped by itself (status $status) instead of running"
    exit 1
  fi
done

echo "== remove"
dpkg -r zelk-tools >/dev/null
installed=0
[ ! -e /usr/bin/packview ] || { echo "packview left behind after removal"; exit 1; }
echo "== package checks passed"
