#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Preview cost against ffplay: the capture control (quorvix_previewbench) and ffplay each show the
# 1920x1080 30 fps test pattern (FFmpeg's testsrc2 in both) scaled to fit a window of the same
# size, in turns, on one Xvfb this script starts and stops. Whole processes are measured with
# /usr/bin/time: CPU per frame shown and per second, and the share of the source's frames shown.
#
# Usage: bench/preview.sh [BUILD_DIR [WORK_DIR]]   (default: build, a fresh folder)
# With WORK_DIR the measurements are added to WORK_DIR/records for bench/run.sh's table; without
# it a summary is printed.
# Environment:
#   BENCH_PREVIEW_SECONDS  length of each run (default 20)
#   BENCH_PREVIEW_PAIRS    ours/ffplay pairs per window size (default 3)
#   BENCH_PREVIEW_AREAS    window sizes (default "273x251 1280x720")
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
bench=$build/bench/quorvix_previewbench
seconds=${BENCH_PREVIEW_SECONDS:-20}
pairs=${BENCH_PREVIEW_PAIRS:-3}
areas=${BENCH_PREVIEW_AREAS:-273x251 1280x720}
rate=30
size=1920x1080

[ -x "$bench" ] || { echo "missing $bench: build the quorvix_previewbench target first" >&2; exit 1; }
for p in ffplay Xvfb /usr/bin/time; do
  command -v "$p" >/dev/null || { echo "missing $p" >&2; exit 1; }
done

own_work=0
if [ -n "${2:-}" ]; then
  work=$2
else
  work=$(mktemp -d /tmp/quorvix-preview-bench-XXXXXX)
  own_work=1
fi
mkdir -p "$work/no-devices"

# Xvfb picks a free display itself and says which on fd 3.
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  if [ "$own_work" = 1 ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
: >"$work/xvfb.display"
Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp 3>"$work/xvfb.display" 2>"$work/xvfb.err" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/xvfb.display" ] && break
  sleep 0.1
done
[ -s "$work/xvfb.display" ] || { echo "Xvfb did not start: $(tail -3 "$work/xvfb.err")" >&2; exit 1; }
display=:$(head -1 "$work/xvfb.display")

# Wall-clock seconds from /usr/bin/time's "h:mm:ss or m:ss" field.
wall_seconds() {
  time_field "$1" 'Elapsed (wall clock) time (h:mm:ss or m:ss)' | awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }'
}

# Records the shown, produced, CPU per shown frame and per second, and prints one line.
preview_figures() {
  local label=$1 round=$2 shown=$3 produced=$4
  local cpu wall
  cpu=$(values "$label" cpu | tail -1)
  wall=$(wall_seconds "$work/$label.time")
  rec "$label" "$round" shown "$shown"
  rec "$label" "$round" produced "$produced"
  rec "$label" "$round" share "$(calc "100 * $shown / $produced" 1)"
  rec "$label" "$round" ms "$(calc "$cpu * 1000 / ($shown > 0 ? $shown : 1)" 3)"
  rec "$label" "$round" cpu_per_s "$(calc "$cpu / $wall" 3)"
  printf '  %-22s %2d: %4d of %4d frames shown (%5.1f%%), CPU %6.2f s in %5.1f s, %7.3f ms per shown frame, load %s\n' \
    "$label" "$round" "$shown" "$produced" "$(calc "100 * $shown / $produced" 1)" "$cpu" "$wall" \
    "$(calc "$cpu * 1000 / ($shown > 0 ? $shown : 1)" 3)" "$(values "$label" load | tail -1)"
}

# A run that fails is reported and left out: its pair then has no ratio.
ours() {
  local area=$1 round=$2 label=prev_ours_$1
  timed "$label" "$round" env DISPLAY="$display" QT_QPA_PLATFORM=xcb QUORVIX_VIDEO_DEVICE_DIR="$work/no-devices" \
    QT_LOGGING_RULES="quorvix.*.info=false" "$bench" --seconds "$seconds" --area "$area" --size $size --rate $rate || return 0
  # The whole process's frames, as for ffplay, whose CPU includes its start too.
  preview_figures "$label" "$round" "$(report_field "$work/$label.out" 'process frames painted')" \
    "$(report_field "$work/$label.out" 'process frames delivered')"
}

theirs() {
  local area=$1 round=$2 label=prev_ffplay_$1
  timed "$label" "$round" env DISPLAY="$display" SDL_AUDIODRIVER=dummy ffplay -hide_banner -loglevel info -stats -an -autoexit \
    -f lavfi -i "testsrc2=size=$size:rate=$rate:duration=$seconds" -x "${area%x*}" -y "${area#*x}" || return 0
  # The status line (carriage-return separated) counts frames dropped as "fd"; the source made
  # exactly seconds x rate frames.
  local dropped
  dropped=$(tr '\r' '\n' <"$work/$label.err" | sed -n 's/.* fd= *\([0-9]*\) .*/\1/p' | tail -1)
  local produced=$((seconds * rate))
  preview_figures "$label" "$round" "$((produced - ${dropped:-0}))" "$produced"
}

echo "== preview of ${size} at ${rate} fps: ours against ffplay, ${seconds} s per run, ${pairs} pairs per window (Xvfb $display)"
for area in $areas; do
  for round in $(seq "$pairs"); do
    ours "$area" "$round"
    theirs "$area" "$round"
  done
done

if [ "$own_work" = 1 ]; then
  echo
  printf '%-34s %12s %12s %24s\n' "preview, median of pairs" "ours" "ffplay" "ratio median (min-max)"
  for area in $areas; do
    for metric in ms cpu_per_s share; do
      read -r r rmin rmax _ < <(pair_ratios "prev_ours_$area" "prev_ffplay_$area" $metric)
      printf '%-34s %12s %12s %24s\n' "$area $metric" "$(median_of "prev_ours_$area" $metric)" \
        "$(median_of "prev_ffplay_$area" $metric)" "$(calc "$r" 2) ($(calc "$rmin" 2)-$(calc "$rmax" 2))"
    done
  done
fi
