#!/usr/bin/env bash
# Runs serial_line_probe (a Windows program) under Wine against the native packsim on a
# pseudo-terminal linked as dosdevices/comN in the Wine prefix.
# Usage: serial_line_test.sh answer|hangup|missing COMn
# Environment: PACKSIM, PROBE, WINE, WINEPREFIX (a private prefix; never the user's).
set -euo pipefail
mode=$1
port=$2
: "${PACKSIM:?}" "${PROBE:?}" "${WINE:?}" "${WINEPREFIX:?}"
export WINEDEBUG=-all
dosdevice=$WINEPREFIX/dosdevices/${port,,}

work=$(mktemp -d)
packsim_pid=
cleanup() {
  [ -n "$packsim_pid" ] && kill "$packsim_pid" 2>/dev/null && wait "$packsim_pid" 2>/dev/null
  rm -f "$dosdevice"
  rm -rf "$work"
}
trap cleanup EXIT

run_probe() {
  local status=0
  timeout 60 "$WINE" "$PROBE" "$mode" "$port" >"$work/probe.out" 2>&1 || status=$?
  cat "$work/probe.out"
  if [ "$status" -eq 124 ]; then
    echo "FAIL: the probe did not return within 60 s"
    exit 1
  fi
  [ "$status" -eq 0 ] || { echo "FAIL: the probe exited with $status"; exit 1; }
}

# packsim on the port, its port directory private to this test, its terminal linked into the prefix.
source "$(dirname "$0")/../../scripts/wine-com-port.sh"
start_packsim() {
  start_packsim_as_wine_port "$PACKSIM" "$port" "$work" --units 1 "$@" || { echo "FAIL: packsim did not start"; exit 1; }
}

case $mode in
  answer)
    start_packsim
    # Settings far from the bus's, so that the probe's open must be what makes them right
    # (a pseudo-terminal keeps 8 data bits and no parity whatever it is told).
    stty -F "$terminal" 9600 cstopb crtscts ixon icanon echo
    run_probe
    grep -q '^answer AC8101' "$work/probe.out" || { echo "FAIL: no identity answer from unit 1"; exit 1; }
    settings=$(stty -F "$terminal" -a)
    echo "line after the probe: $(head -1 <<<"$settings")"
    grep -q 'speed 19200 baud' <<<"$settings" || { echo "FAIL: the line is not at 19200 baud"; exit 1; }
    words=$(tr ' ;' '\n\n' <<<"$settings")
    for expected in cs8 -parenb -cstopb -crtscts -ixon -ixoff -icanon -echo; do
      grep -qx -- "$expected" <<<"$words" || { echo "FAIL: line settings lack $expected"; exit 1; }
    done
    ;;
  hangup)
    # The first answer arrives; on the second request packsim closes the line for good.
    start_packsim --fault hangup:every=2,for=0
    run_probe
    ;;
  missing)
    rm -f "$dosdevice"
    run_probe
    ;;
  *)
    echo "unknown mode $mode"
    exit 2
    ;;
esac
echo "PASS: $mode on $port"
