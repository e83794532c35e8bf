# Sourced, not run: what the scripts that run packsim (and packlog) beside a program share.
# Sourcing it sets an exit trap that stops every process started through it, newest first, and
# removes the private folder of use_private_runtime. Needs bash.

# Processes started in the background, newest first; stopped on exit.
pids=()
work=""

# Adds process $1 to those stopped on exit.
track() { pids=("$1" "${pids[@]}"); }

# Stops the processes in pids, newest first.
stop_started() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
trap 'stop_started; [ -z "$work" ] || rm -rf "$work"' EXIT

# Makes a private folder, $work, and points XDG_RUNTIME_DIR at it: the port directory is then
# ours, so a simulator already running on the same port name is not disturbed.
use_private_runtime() {
  work=$(mktemp -d)
  export XDG_RUNTIME_DIR="$work"
}

# Where the programs look up port names, as they work it out.
port_directory() {
  if [[ "${XDG_RUNTIME_DIR:-}" == /* ]]; then
    echo "$XDG_RUNTIME_DIR/zelk/ports"
  else
    echo "/tmp/zelk-$(id -u)/ports"
  fi
}

# Waits until process $2 has linked its line as port $1 in the port directory, at most
# ${LINK_WAIT_S:-10} s. A link is the process's own once its lock file names its pid, so a link
# left by a simulator that was killed does not count. Prints why and returns 1 when the process
# ended or the time ran out.
wait_for_port_link() {
  local port=$1 pid=$2 directory tries
  directory=$(port_directory)
  tries=$(( ${LINK_WAIT_S:-10} * 20 ))
  for _ in $(seq "$tries"); do
    if [ -L "$directory/$port" ] && grep -qx "pid $pid" "$directory/$port.lock" 2>/dev/null; then
      return 0
    fi
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "${0##*/}: the process that was to link $port ended first" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "${0##*/}: no link $directory/$port after ${LINK_WAIT_S:-10} s" >&2
  return 1
}

# Starts packsim (the program $1) in the background with the options that follow, and returns
# once its port link is in place; sets packsim_pid. Its output goes where the caller's goes.
start_packsim() {
  local program=$1 port=COM1 previous="" option
  shift
  for option in "$@"; do
    [ "$previous" = --port ] && port=$option
    [[ "$option" == --port=* ]] && port=${option#--port=}
    previous=$option
  done
  "$program" "$@" &
  packsim_pid=$!
  track "$packsim_pid"
  wait_for_port_link "$port" "$packsim_pid"
}

# Starts packlog (the program $1) with the options that follow and its messages in $work/packlog.err
# (or the file named by packlog_log, for a second packlog beside the first), and returns once it
# has said where it serves HTTP (at most 10 s); sets packlog_pid and http.
start_packlog() {
  local program=$1 log=${packlog_log:-$work/packlog.err}
  shift
  "$program" "$@" 2>"$log" &
  packlog_pid=$!
  track "$packlog_pid"
  for _ in $(seq 100); do
    http=$(grep -o 'http://127.0.0.1:[0-9]*' "$log" || true)
    [ -n "$http" ] && return 0
    kill -0 "$packlog_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "${0##*/}: packlog did not start: $(cat "$log")" >&2
  return 1
}

# Stops the packlog of start_packlog with SIGINT, as a user would, and waits for it.
stop_packlog() {
  kill -INT "$packlog_pid"
  wait "$packlog_pid" || true
  local kept=() pid
  for pid in "${pids[@]}"; do
    [ "$pid" = "$packlog_pid" ] || kept+=("$pid")
  done
  pids=("${kept[@]}")
}

# User plus system time of process $1 in clock ticks (fields 14 and 15 of /proc/<pid>/stat,
# counted after the command's name, which may hold blanks).
cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{ print $12 + $13 }'; }
