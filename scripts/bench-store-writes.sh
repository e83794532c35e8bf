#!/usr/bin/env bash
# packlog's disk writes and database growth at its defaults, not a test: packlog polls 16
# modules of packsim with its default store and commit periods; after a warm-up, the bytes it
# writes (write_bytes in /proc/<pid>/io: the pages it dirties in the page cache, which the
# disk then gets) and the growth of the database (its pages in use, the WAL's committed ones
# included) are read over the measured time and scaled to a day. Goals: at most 100 MiB a day
# written, at most 40 MiB a day of growth in the first week.
# With START_FROM=FILE in the environment, packlog starts from a copy of that database rather
# than an empty one: a file in its steady state (a week of raw answers to prune, deep trees),
# such as the year scripts/bench-year.sh fills; measure an hour or more then, since the store
# folds its recent aggregate rows into their tiers once an hour.
# Run as root, the database is put on a file system of its own (ext4 in a file, on a loop
# device) and the bytes that reach that device are printed as well: what an SD card receives,
# the file system's journal included. write_bytes counts whole page-cache folios, and a kernel
# with large folios (ext4 from Linux 6.16) counts up to 64 KiB for a 2 KiB page written alone;
# the device's figure does not. The kernel's write-back delay (vm.dirty_expire_centisecs) is
# printed beside them: a shorter one writes the pages that several commits change more often.
# Usage: scripts/bench-store-writes.sh [build-dir (default build)] [seconds measured (default 600)]
#                                      [seconds of warm-up (default 60)] [extra packlog options...]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir="${1:-build}"
measure_s="${2:-600}"
warm_up_s="${3:-60}"
shift $(( $# < 3 ? $# : 3 ))
[ -f "$build_dir/CMakeCache.txt" ] || scripts/setup.sh "$build_dir"
cmake --build "$build_dir" --target packsim packlog -- -j2 >/dev/null
command -v sqlite3 >/dev/null || { echo "${0##*/}: needs the sqlite3 program" >&2; exit 1; }

source scripts/lib.sh
use_private_runtime
medium=""
mount_medium() {
  [ "$(id -u)" = 0 ] && command -v mkfs.ext4 >/dev/null || return 0
  truncate -s 4G "$work/medium.img" && mkfs.ext4 -q "$work/medium.img" && mkdir "$work/medium" &&
    mount -o loop "$work/medium.img" "$work/medium" 2>/dev/null || { rm -f "$work/medium.img"; return 0; }
  medium=$(findmnt -n -o SOURCE "$work/medium")
}
# Unmounts the medium once packlog has stopped, before lib.sh's trap removes $work.
trap 'stop_started; [ -z "$medium" ] || umount "$work/medium"; [ -z "$work" ] || rm -rf "$work"' EXIT
mount_medium
db="$work/bench.sqlite"
[ -z "$medium" ] || db="$work/medium/bench.sqlite"
if [ -n "${START_FROM:-}" ]; then
  sqlite3 "$START_FROM" ".backup '$db'" || { echo "${0##*/}: cannot copy $START_FROM" >&2; exit 1; }
fi
start_packsim "$build_dir/packsim/packsim" --port COM1 --units 16 >/dev/null
start_packlog "$build_dir/packlog/packlog" --port COM1 --db "$db" --http 127.0.0.1:0 "$@"

# Bytes of the database's pages in use, as a reader sees them (committed WAL frames included).
used_bytes() {
  sqlite3 "file:$db?mode=ro" "SELECT (p.page_count - f.freelist_count) * s.page_size
                              FROM pragma_page_count() p, pragma_freelist_count() f, pragma_page_size() s"
}
# Bytes that reached the medium's device so far, once everything dirty on it is written.
medium_bytes() {
  [ -n "$medium" ] || { echo 0; return; }
  sync -f "$db"
  awk '{ print $7 * 512 }' "/sys/block/${medium#/dev/}/stat"
}
io_field() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$packlog_pid/io"; }
rows() { sqlite3 "file:$db?mode=ro" "SELECT (SELECT count(*) FROM answer) || ' ' ||
                                           ((SELECT count(*) FROM aggregate_1m) + (SELECT count(*) FROM aggregate_1m_recent))"; }

last_commit() { curl -s "$http/metrics" | awk '$1 == "zelk_store_last_commit_timestamp_seconds" { print $2 }'; }
# Waits for the next commit and prints its time: both ends of the measurement sit just after a
# commit, so the figures hold whole commit periods.
next_commit() {
  local before
  before=$(last_commit)
  while [ "$(last_commit)" = "$before" ]; do sleep 0.2; done
  last_commit
}

sleep "$warm_up_s"
t0=$(next_commit); written0=$(io_field write_bytes); passed0=$(io_field wchar); device0=$(medium_bytes)
used0=$(used_bytes); rows0=$(rows)
sleep "$measure_s"
t1=$(next_commit); written1=$(io_field write_bytes); passed1=$(io_field wchar); device1=$(medium_bytes)
used1=$(used_bytes); rows1=$(rows)
stop_packlog

awk -v w="$((written1 - written0))" -v c="$((passed1 - passed0))" -v g="$((used1 - used0))" \
    -v d="$((device1 - device0))" -v medium="$medium" -v expire="$(cat /proc/sys/vm/dirty_expire_centisecs)" \
    -v s="$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" -v r0="$rows0" -v r1="$rows1" -v opts="${*:-defaults}" 'BEGIN {
  day = 86400 / s; mib = 1048576
  split(r0, a); split(r1, b)
  printf "packlog, 16 units, %s%s, %.0f s from commit to commit after %s s of warm-up: %d answers and %d 1-minute rows stored\n",
    opts, "'"${START_FROM:+, starting from a copy of $START_FROM}"'", s, "'"$warm_up_s"'", b[1] - a[1], b[2] - a[2]
  printf "disk writes (write_bytes): %.1f MiB a day (write calls: %.1f MiB a day); goal at most 100: %s\n",
    w * day / mib, c * day / mib, (w * day / mib <= 100 ? "met" : "NOT met")
  if (medium != "")
    printf "bytes that reached the device (ext4 on %s, its journal included): %.1f MiB a day\n", medium, d * day / mib
  else
    printf "bytes that reached the device: not measured (needs root, for a loop device)\n"
  printf "kernel write-back delay (vm.dirty_expire_centisecs): %s\n", expire
  printf "database growth: %.1f MiB a day; goal at most 40: %s\n", g * day / mib, (g * day / mib <= 40 ? "met" : "NOT met")
}'
