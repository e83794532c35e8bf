# Sourced, not run: puts the native packsim behind a COM port of a Wine prefix, so that a
# Windows program under Wine talks to simulated units through the Win32 serial device.

# Starts packsim (path $1) on port $2 (COM5 or above: Wine maps COM1-COM4 by itself) with its
# port directory in folder $3, a private one, and links the pseudo-terminal it made into
# $WINEPREFIX as dosdevices/<port>. Further arguments go to packsim. Sets packsim_pid and
# terminal. On failure stops packsim, prints its output and returns 1.
start_packsim_as_wine_port() {
  local packsim=$1 port=$2 work=$3
  shift 3
  mkdir -p -m 0700 "$work/run"
  XDG_RUNTIME_DIR=$work/run "$packsim" --port "$port" "$@" >"$work/packsim.log" 2>&1 &
  packsim_pid=$!
  local link=$work/run/zelk/ports/$port
  for _ in $(seq 200); do
    [ -L "$link" ] && break
    kill -0 "$packsim_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -L "$link" ]; then
    kill "$packsim_pid" 2>/dev/null && wait "$packsim_pid" 2>/dev/null || true
    cat "$work/packsim.log" >&2
    echo "packsim made no link for $port" >&2
    return 1
  fi
  terminal=$(readlink "$link")
  ln -sfn "$terminal" "$WINEPREFIX/dosdevices/${port,,}"
}
