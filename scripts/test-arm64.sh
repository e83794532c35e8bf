#!/usr/bin/env bash
# Cross-builds the layers without Qt and packlog for arm64 (Debian multiarch) and runs their tests
# under qemu-user, then one end-to-end run: the arm64 packsim on a pseudo-terminal, the arm64
# packlog polling it, and the host reading unit 1's voltage from packlog's /metrics.
# Usage: scripts/test-arm64.sh [cross-build-dir] [ctest arguments...]   (default build-arm64)
set -euo pipefail
cd "$(dirname "$0")/.."
cross=$(realpath -m "${1:-build-arm64}")
shift || true
started=$SECONDS

# Built for these tests only (the package has a build of its own): line tables are all the
# debug information it needs, and the benchmarks and soak programs are left out.
ZELK_ARCH=arm64 scripts/setup.sh "$cross" -DZELK_GUI=OFF -DZELK_TOOLS=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
built=$SECONDS

# The tests start arm64 programs themselves (packsim, packlog, the store's kill writer), so the
# kernel must hand arm64 binaries to qemu. Debian's qemu-user-static registers that at boot
# through systemd-binfmt; a container or a machine booted before the install may lack it.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/qemu-aarch64" ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "test-arm64: the kernel does not run arm64 programs through qemu ($binfmt/qemu-aarch64 is missing);" >&2
    echo "test-arm64: as root: mount -t binfmt_misc binfmt_misc $binfmt; /lib/systemd/systemd-binfmt /usr/lib/binfmt.d/qemu-aarch64.conf" >&2
    exit 1
  fi
  [ -e "$binfmt/register" ] || mount -t binfmt_misc binfmt_misc "$binfmt"
  /lib/systemd/systemd-binfmt /usr/lib/binfmt.d/qemu-aarch64.conf
fi

# Left out under the emulator, each with its reason:
#   packlog.load  50 clients for 10 s measuring latency and sweep time: figures of the emulator,
#                 not of the program, and the native stage runs it already.
#   the two tests that read a line's exclusive mark back (TIOCGEXCL): qemu-user 7.2 does not
#                 carry that ioctl (ENOSYS); setting and clearing the mark (TIOCEXCL, TIOCNXCL) work.
#   the poller following a unit's changing answer delay inside its time-out: wall-clock timing
#                 of the emulated program, which a busy machine stretches past those limits; the
#                 native stage checks it.
#   packlog under a wall clock that jumps: it runs the program under the build machine's
#                 libfaketime, which an arm64 program cannot load; the native stage runs it.
#   every signal that would end packlog ends it cleanly: qemu-user keeps real-time signals for
#                 itself and does not hand all of them on to the emulated program; the native
#                 stage sends every one.
excluded='^(packlog\.load'
excluded+='|ComPortPtyTest\.closeTakesBackTheExclusiveMarkThatOutlivesThePortOnAPseudoTerminal'
excluded+='|LineTest\.aMarkLeftByAProgramThatDiedIsClearedFromTheLine'
excluded+='|PollerOnBus\.aUnitThatAnswersSlowerOrFasterThanBeforeIsStillHeardWhole'
excluded+='|WrongClock\.aJumpWhileRunningOrAtStartPrunesNothingAndIsToldOnce'
excluded+='|Lifecycle\.everySignalThatWouldEndTheProgramEndsItCleanly)$'

echo "== arm64 tests under qemu-user in $cross"
(cd "$cross" && ctest --output-on-failure --timeout 600 -j "$(nproc)" -E "$excluded" "$@")
tested=$SECONDS

echo "== arm64 packlog on arm64 packsim"
work=$(mktemp -d)
pids=()
stop_programs() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_programs EXIT
export XDG_RUNTIME_DIR=$work/run
mkdir -m 0700 "$XDG_RUNTIME_DIR"

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.2
  done
}

file "$cross/packsim/packsim" "$cross/packlog/packlog" | grep -v -q "ARM aarch64" \
  && { echo "test-arm64: packsim or packlog in $cross is not an arm64 program"; exit 1; }
"$cross/packsim/packsim" --port COM1 --units 2 >"$work/packsim.log" 2>&1 &
pids+=($!)
wait_for 60 test -L "$XDG_RUNTIME_DIR/zelk/ports/COM1" \
  || { cat "$work/packsim.log"; echo "test-arm64: packsim made no COM1 within 60 s"; exit 1; }
"$cross/packlog/packlog" --port COM1 --units 1-2 --http 127.0.0.1:0 --db "$work/packlog.sqlite" \
  >"$work/packlog.log" 2>&1 &
pids+=($!)
serving() { grep -o 'serving http://127.0.0.1:[0-9]*/' "$work/packlog.log" | cut -d' ' -f2; }
wait_for 60 serving >/dev/null \
  || { cat "$work/packlog.log"; echo "test-arm64: packlog did not serve HTTP within 60 s"; exit 1; }
url="$(serving | head -1)metrics"
voltage() { curl -fsS "$url" | grep -E '^zelk_voltage_volts\{unit="1"\} [0-9.]+$'; }
wait_for 60 voltage >"$work/voltage" \
  || { cat "$work/packlog.log"; curl -sS "$url" | head -40; echo "test-arm64: no voltage of unit 1 at $url within 60 s"; exit 1; }
echo "from $url: $(cat "$work/voltage")"

echo "== arm64 stage: build $((built - started)) s, tests $((tested - built)) s, end to end $((SECONDS - tested)) s, total $((SECONDS - started)) s"
