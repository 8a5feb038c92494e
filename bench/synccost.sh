#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# What syncing a movie to disk while it is recorded costs: two builds of quorvix-capture, BEFORE
# and AFTER, record the same 1080p25 movies in alternating pairs (which one goes first swaps every
# round, so that neither always meets the other's leftover writeback): uncompressed (~155 MB/s)
# and MJPEG. Whole processes under /usr/bin/time -v: user and system CPU, peak RSS, and the frames
# written and dropped from the tool's report. Prints a table of medians over the pairs.
#
# The files go to a real disk: on tmpfs a sync costs nothing and the figures say nothing, so it is
# refused. Each movie is deleted as soon as its run ends, which also drops whatever of it was
# still waiting in the page cache, so no run pays for writing out another one's data.
#
# Usage: bench/synccost.sh BEFORE_BINARY AFTER_BINARY
# Environment:
#   BENCH_SYNC_PAIRS    rounds, one run of each binary per movie kind in each (default 3)
#   BENCH_SYNC_SECONDS  length of each movie (default 20)
#   BENCH_SYNC_DIR      folder the movies are written in (default: the build folder); a fresh
#                       folder is made inside it and removed afterwards
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
usage="usage: bench/synccost.sh BEFORE_BINARY AFTER_BINARY"
[ $# -eq 2 ] || { echo "$usage" >&2; exit 2; }
declare -A binary
for side in before after; do
  b=$1
  shift
  if [ ! -f "$b" ] || [ ! -x "$b" ]; then
    echo "$side: $b is not an executable file; $usage" >&2
    exit 2
  fi
  binary[$side]=$(realpath "$b")
done
pairs=${BENCH_SYNC_PAIRS:-3}
seconds=${BENCH_SYNC_SECONDS:-20}
[[ $pairs =~ ^[1-9][0-9]*$ ]] || { echo "BENCH_SYNC_PAIRS must be a whole number above 0, not '$pairs'" >&2; exit 2; }
if ! [[ $seconds =~ ^[0-9]+(\.[0-9]+)?$ ]] || [ "$(awk -v s="$seconds" 'BEGIN { print (s > 0) }')" != 1 ]; then
  echo "BENCH_SYNC_SECONDS must be a number of seconds above 0, not '$seconds'" >&2
  exit 2
fi
command -v /usr/bin/time >/dev/null || { echo "missing /usr/bin/time (apt-get install time)" >&2; exit 1; }

parent=${BENCH_SYNC_DIR:-$here/../build}
mkdir -p "$parent"
parent=$(realpath "$parent")
# The kernel's word on the filesystem the folder is on; findmnt lists every mount stacked on a
# mount point (/dev/shm often has two), the last one being the one in use.
case $(stat -f -c %T "$parent") in
  tmpfs | ramfs)
    echo "$parent is in memory ($(stat -f -c %T "$parent")), where a sync costs nothing; set BENCH_SYNC_DIR to a folder on a real disk" >&2
    exit 1
    ;;
esac
fstype=$(findmnt -n -o FSTYPE -T "$parent" | tail -1)
# An uncompressed 1080p frame is 1920 * 1080 * 3 bytes, 25 of them a second.
need=$(awk -v s="$seconds" 'BEGIN { printf "%d", 1920 * 1080 * 3 * 25 * s * 1.1 + 64 * 1048576 }')
avail=$(df --output=avail -B1 "$parent" | tail -1 | tr -d ' ')
if [ "$avail" -lt "$need" ]; then
  echo "$parent has $((avail / 1048576)) MiB free; an uncompressed movie of $seconds s needs $((need / 1048576)) MiB" >&2
  exit 1
fi

work=$(mktemp -d /tmp/quorvix-synccost-XXXXXX)
dir=$(mktemp -d "$parent/synccost-XXXXXX")
trap 'rm -rf "$work" "$dir"' EXIT
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
# A journal of writes of our own: the runs neither recover nor disturb anyone else's.
export QT_QPA_PLATFORM=offscreen XDG_STATE_HOME=$work/state

declare -A options=(
  [raw]="--codec raw"
  [mjpeg]="--codec mjpeg"
)
kinds="raw mjpeg"

run() {
  local kind=$1 side=$2 round=$3
  local label=$kind-$side movie=$dir/$kind-$side.avi
  # Whatever else is waiting to go to this disk goes now, not during the run.
  sync -f "$dir"
  # shellcheck disable=SC2086 # the options are words
  if ! timed "$label" "$round" "${binary[$side]}" --movie "$movie" ${options[$kind]} --size 1920x1080 \
       --period-us 40000 --seconds "$seconds"; then
    rm -f "$movie"
    exit 1
  fi
  rm -f "$movie"
  rec "$label" "$round" user "$(time_field "$work/$label.time" 'User time (seconds)')"
  rec "$label" "$round" sys "$(time_field "$work/$label.time" 'System time (seconds)')"
  rec "$label" "$round" written "$(report_field "$work/$label.out" 'frames written')"
  rec "$label" "$round" dropped "$(report_field "$work/$label.out" 'frames dropped')"
  printf '  %-6s %-6s %2d: user %6.2f s, sys %6.2f s, peak RSS %6.1f MiB, %4s written, %4s dropped, load %s\n' \
    "$kind" "$side" "$round" "$(values "$label" user | tail -1)" "$(values "$label" sys | tail -1)" \
    "$(calc "$(values "$label" rss_kib | tail -1) / 1024" 1)" "$(values "$label" written | tail -1)" \
    "$(values "$label" dropped | tail -1)" "$(values "$label" load | tail -1)"
}

echo "== Cost of syncing movies: 1920x1080 at 25 fps for $seconds s, $pairs pair(s), in $dir ($fstype)"
echo "   before: ${binary[before]}"
echo "   after:  ${binary[after]}"
echo "   vm.dirty_expire_centisecs=$(cat /proc/sys/vm/dirty_expire_centisecs)," \
  "vm.dirty_writeback_centisecs=$(cat /proc/sys/vm/dirty_writeback_centisecs)," \
  "vm.dirty_background_ratio=$(cat /proc/sys/vm/dirty_background_ratio)"
for round in $(seq "$pairs"); do
  order="before after"
  [ $((round % 2)) = 0 ] && order="after before"
  for kind in $kinds; do
    for side in $order; do
      run "$kind" "$side" "$round"
    done
  done
done

echo
echo "Medians of $pairs pair(s); CPU is user + system, 'after/before' the median of the pairs' ratios"
printf '| %-6s | %-6s | %7s | %7s | %12s | %12s | %14s | %14s |\n' \
  movie binary "user s" "sys s" "after/before" "peak RSS MiB" "frames written" "frames dropped"
printf '|%s|%s|%s|%s|%s|%s|%s|%s|\n' -------- -------- --------- --------- -------------- -------------- \
  ---------------- ----------------
for kind in $kinds; do
  for side in before after; do
    label=$kind-$side
    ratio=-
    [ "$side" = after ] && ratio=$(calc "$(pair_ratios "$kind-after" "$kind-before" cpu | cut -d' ' -f1)" 2)x
    printf '| %-6s | %-6s | %7.2f | %7.2f | %12s | %12.1f | %14.0f | %14.0f |\n' "$kind" "$side" \
      "$(median_of "$label" user)" "$(median_of "$label" sys)" "$ratio" \
      "$(calc "$(median_of "$label" rss_kib) / 1024" 1)" "$(median_of "$label" written)" \
      "$(median_of "$label" dropped)"
  done
done
