#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Camera-path benchmark on the fake V4L2 camera (tests/fakev4l2): what receiving frames costs with
# the preview off and on, and what an MJPEG movie costs when the camera's own JPEG frames go into
# the file unchanged against decoding and encoding them again; ffmpeg reading the same camera is
# the yardstick. The fake camera makes its frames inside the process that reads them, so every
# figure includes that work, ffmpeg's as well as ours. Prints a table.
#
# Usage: bench/camera.sh [BUILD_DIR]   (default: build)
# Environment: BENCH_CAMERA_SECONDS  length of each run (default 10); BENCH_PASSTHROUGH=0 skips the
# comparison with GStreamer's v4l2src and ffmpeg on 1080p movies (bench/passthrough.sh, with its own
# BENCH_PASS_SECONDS and BENCH_PASS_PAIRS); BENCH_PIPEWIRE=0 skips the PipeWire rows
# (bench/pipewire.sh, with its own BENCH_PW_SECONDS and BENCH_PW_PAIRS)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
tool=$build/src/tools/quorvix-capture
stream=$build/bench/quorvix_streambench
fake=$build/tests/fakev4l2/libquorvix_fakev4l2.so
seconds=${BENCH_CAMERA_SECONDS:-10}
for f in "$tool" "$stream" "$fake"; do
  [ -e "$f" ] || { echo "missing $f: build quorvix-capture, quorvix_streambench and quorvix_fakev4l2 first" >&2; exit 1; }
done
for p in ffmpeg /usr/bin/time; do
  command -v "$p" >/dev/null || { echo "missing $p" >&2; exit 1; }
done

work=$(mktemp -d /tmp/quorvix-camera-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/dev"
touch "$work/dev/video0"
cat >"$work/camera.conf" <<EOF
device=$work/dev/video0
format=YUYV 640x480 30
format=MJPG 1920x1080 30
EOF
export QUORVIX_VIDEO_DEVICE_DIR=$work/dev QUORVIX_FAKEV4L2=$work/camera.conf
export QT_LOGGING_RULES="quorvix.*.info=false"

field() { sed -n "s/^$2: //p" "$1"; }
time_field() { sed -n "s/^[[:space:]]*$2: //p" "$1"; }
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
rows=()
row() { rows+=("$(printf '| %-44s | %8s | %8s | %7s |' "$@")"); }

# ours: streaming only
streamed() {
  local label=$1
  shift
  LD_PRELOAD=$fake "$stream" 0 "$seconds" "$@" >"$work/s.out"
  row "$label" "$(field "$work/s.out" frames)" "$(field "$work/s.out" 'cpu per frame ms')" "$(field "$work/s.out" 'cpu percent')"
}
streamed "ours: YUYV 640x480, preview off" off
streamed "ours: YUYV 640x480, preview 320x240" 320x240
streamed "ours: MJPEG 1920x1080, preview off" off MJPEG 1920x1080
streamed "ours: MJPEG 1920x1080, preview 640x360" 640x360 MJPEG 1920x1080
streamed "ours: MJPEG 1920x1080, preview 1920x1080" 1920x1080 MJPEG 1920x1080

# ffmpeg reading the same camera, nothing decoded or written (-c copy to the null muxer)
ffmpeg_read() {
  local label=$1 format=$2 size=$3
  shift 3
  LD_PRELOAD=$fake /usr/bin/time -v ffmpeg -nostdin -v error -f v4l2 -input_format "$format" -video_size "$size" \
    -framerate 30 -i "$work/dev/video0" -t "$seconds" "$@" 2>"$work/t.err" >/dev/null
  local cpu frames
  cpu=$(calc "$(time_field "$work/t.err" 'User time (seconds)') + $(time_field "$work/t.err" 'System time (seconds)')" 3)
  frames=$(calc "$seconds * 30" 0)
  row "$label" "$frames" "$(calc "$cpu * 1000 / $frames" 3)" "$(calc "100 * $cpu / $seconds" 1)"
}
ffmpeg_read "ffmpeg: YUYV 640x480, -c copy -f null" yuyv422 640x480 -c copy -f null -
ffmpeg_read "ffmpeg: MJPEG 1920x1080, -c copy -f null" mjpeg 1920x1080 -c copy -f null -
ffmpeg_read "ffmpeg: MJPEG 1920x1080, decoded, -f null" mjpeg 1920x1080 -f null -

# MJPEG movies at 1920x1080
movie() {
  local label=$1
  shift
  LD_PRELOAD=$fake "$tool" --movie "$work/m.avi" --driver 0 --size 1920x1080 --seconds "$seconds" --period-us 33333 \
    --quiet "$@" >"$work/m.out"
  local frames cpu
  frames=$(field "$work/m.out" 'frames written')
  cpu=$(calc "$(field "$work/m.out" 'cpu user s') + $(field "$work/m.out" 'cpu sys s')" 3)
  row "$label" "$frames" "$(field "$work/m.out" 'cpu per frame ms')" "$(calc "100 * $cpu / $(field "$work/m.out" 'elapsed s')" 1)"
}
movie "ours: MJPEG movie 1080p, camera's JPEG kept"
movie "ours: MJPEG movie 1080p, --reencode" --reencode
ffmpeg_read "ffmpeg: MJPEG movie 1080p, -c copy to AVI" mjpeg 1920x1080 -c copy -y "$work/f.avi"

echo
echo "Camera path on the fake V4L2 camera, ${seconds} s per run (CPU of the whole process, start-up included for movies)"
printf '| %-44s | %8s | %8s | %7s |\n' "run" "frames" "ms/frame" "CPU %"
printf '|%s|%s|%s|%s|\n' "----------------------------------------------" "----------" "----------" "---------"
printf '%s\n' "${rows[@]}"

# 1080p camera movies, whole processes, against GStreamer's v4l2src and ffmpeg (bench/passthrough.sh).
if [ "${BENCH_PASSTHROUGH:-1}" != 0 ]; then
  echo
  "$here/passthrough.sh" "$build"
fi

# The same jobs on PipeWire camera nodes, against GStreamer's pipewiresrc (bench/pipewire.sh).
if [ "${BENCH_PIPEWIRE:-1}" != 0 ]; then
  echo
  "$here/pipewire.sh" "$build"
fi
