#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# What a camera movie costs the whole process, start-up included, against GStreamer and ffmpeg doing
# the same job on the same fake V4L2 camera, in alternating rounds:
#   kept      an MJPEG 1920x1080 30 fps camera, its JPEG frames written unchanged to AVI: ours,
#             GStreamer `v4l2src ! image/jpeg ! avimux`, ffmpeg `-c copy`
#   reencode  the same camera decoded and encoded again by us (what keeping the JPEG saves)
#   yuyv      a YUYV 1920x1080 25 fps camera encoded to MJPEG: ours at --quality Q, GStreamer
#             `v4l2src ! jpegenc` at the matching quantiser
# Prints CPU per frame in the file and peak RSS, the median of the rounds' ratios (min-max), and
# whether each target is met.
#
# Usage: bench/passthrough.sh [BUILD_DIR]   (default: build)
# Environment: BENCH_PASS_SECONDS (default 10), BENCH_PASS_PAIRS (rounds, default 3),
# BENCH_QUALITY (default 85), BENCH_DIR (keep the files there)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
tool=$build/src/tools/quorvix-capture
fake=$build/tests/fakev4l2/libquorvix_fakev4l2.so
seconds=${BENCH_PASS_SECONDS:-10}
pairs=${BENCH_PASS_PAIRS:-3}
quality=${BENCH_QUALITY:-85}
for f in "$tool" "$fake"; do
  [ -e "$f" ] || { echo "missing $f: build quorvix-capture and quorvix_fakev4l2 first" >&2; exit 1; }
done
for p in ffmpeg ffprobe gst-launch-1.0 /usr/bin/time; do
  command -v "$p" >/dev/null || { echo "missing $p (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

if [ -n "${BENCH_DIR:-}" ]; then
  work=$BENCH_DIR/passthrough
  mkdir -p "$work"
  rm -f "$work/records"
else
  work=$(mktemp -d /tmp/quorvix-passthrough-XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
: >"$work/records"
export QT_LOGGING_RULES="quorvix.*.info=false"

# The quantiser mapping of bench/run.sh: our quality q is FFmpeg's qscale 31 - (30q + 50)/100,
# which libjpeg reaches at quality (200 - 12.5 qscale)/2.
qscale=$((31 - (quality * 30 + 50) / 100))
gst_quality=$(awk -v s=$qscale 'BEGIN { p = 12.5 * s; q = p <= 100 ? (200 - p) / 2 : 5000 / p; q = int(q + 0.5); print (q < 1 ? 1 : q > 100 ? 100 : q) }')

# GStreamer's v4l2src opens only character devices: the node gets /dev/null's numbers (the fake
# library answers for it by its path) where the machine allows mknod.
mkdir -p "$work/dev"
mknod "$work/dev/video0" c 1 3 2>/dev/null || touch "$work/dev/video0"
printf 'device=%s\nformat=MJPG 1920x1080 30\n' "$work/dev/video0" >"$work/mjpg.conf"
printf 'device=%s\nformat=YUYV 1920x1080 25\n' "$work/dev/video0" >"$work/yuyv.conf"
# camera CONF COMMAND...: the command as a plain program (for /usr/bin/time), on the fake camera.
camera() { camera_cmd=(env LD_PRELOAD="$fake" QUORVIX_FAKEV4L2="$1" QUORVIX_VIDEO_DEVICE_DIR="$work/dev" "${@:2}"); }

gst_v4l2=1
camera "$work/mjpg.conf" timeout 20 gst-launch-1.0 -q v4l2src device="$work/dev/video0" num-buffers=3 \
  ! image/jpeg,width=1920,height=1080 ! fakesink
if ! "${camera_cmd[@]}" >"$work/gst-probe.txt" 2>&1; then
  gst_v4l2=0
  echo "GStreamer v4l2src does not take the fake camera ($(grep -m1 -i error "$work/gst-probe.txt" | cut -c1-120)): its rows are left out"
fi

ours() { # LABEL ROUND CONF PERIOD_US [OPTIONS...]
  local label=$1 round=$2 conf=$3 period=$4
  shift 4
  camera "$conf" "$tool" --movie "$work/$label.avi" --driver 0 --size 1920x1080 --period-us "$period" \
    --seconds "$seconds" --quiet "$@"
  timed "$label" "$round" "${camera_cmd[@]}" || return 0
  movie_figures "$label" "$round"
}
gst() { # LABEL ROUND CONF FRAMES CAPS [ELEMENT...]
  local label=$1 round=$2 conf=$3 frames=$4 caps=$5
  shift 5
  [ "$gst_v4l2" = 1 ] || return 0
  camera "$conf" gst-launch-1.0 -q v4l2src device="$work/dev/video0" num-buffers="$frames" \
    ! "$caps" "$@" ! avimux ! filesink location="$work/$label.avi"
  timed "$label" "$round" "${camera_cmd[@]}" || return 0
  movie_figures "$label" "$round"
}

echo "Camera movies, whole processes, $(nproc) cores, ${seconds} s per run, ${pairs} rounds; quality $quality = jpegenc quality=$gst_quality"
for round in $(seq "$pairs"); do
  ours kept_ours "$round" "$work/mjpg.conf" 33333
  gst kept_gst "$round" "$work/mjpg.conf" $((seconds * 30)) image/jpeg,width=1920,height=1080,framerate=30/1
  camera "$work/mjpg.conf" ffmpeg -nostdin -v error -f v4l2 -input_format mjpeg -video_size 1920x1080 -framerate 30 \
    -i "$work/dev/video0" -t "$seconds" -c copy -y "$work/kept_ffmpeg.avi"
  timed kept_ffmpeg "$round" "${camera_cmd[@]}" && movie_figures kept_ffmpeg "$round"
  ours reencode_ours "$round" "$work/mjpg.conf" 33333 --reencode --quality "$quality"
  ours yuyv_ours "$round" "$work/yuyv.conf" 40000 --codec mjpeg --quality "$quality"
  gst yuyv_gst "$round" "$work/yuyv.conf" $((seconds * 25)) video/x-raw,format=YUY2,width=1920,height=1080,framerate=25/1 \
    ! jpegenc quality="$gst_quality"
done

has() { [ -n "$(values "$1" "$2" | head -1)" ]; }
ratio_text() {
  local m lo hi n
  read -r m lo hi n < <(pair_ratios "$1" "$2" "$3")
  if [ "$n" = 0 ]; then echo "-"; else echo "$(calc "$m" 2)x ($(calc "$lo" 2)-$(calc "$hi" 2))"; fi
}
verdict() {
  local m
  m=$(pair_ratios "$1" "$2" "$3" | cut -d' ' -f1)
  if [ "$m" = - ]; then echo "no data"; elif [ "$(test_expr "$m $4")" = 1 ]; then echo met; else echo missed; fi
}
mib() { calc "$(median_of "$1" rss_kib) / 1024" 1; }
rows=()
row() { rows+=("$(printf '| %-48s | %-10s | %-12s | %-18s | %-8s | %-7s |' "$@")"); }
cpu_row() { # TEXT OURS PEER PEER_NAME TARGET_EXPR TARGET_TEXT
  has "$1" ms && has "$2" ms || return 0
  row "$5" "$(calc "$(median_of "$1" ms)" 3)" "$(calc "$(median_of "$2" ms)" 3) $3" "$(ratio_text "$1" "$2" ms)" "$6" \
    "$(verdict "$1" "$2" ms "$4")"
}
rss_row() {
  has "$1" rss_kib && has "$2" rss_kib || return 0
  row "$4" "$(mib "$1")" "$(mib "$2") $3" "$(ratio_text "$1" "$2" rss_kib)" "<= 1.25x" "$(verdict "$1" "$2" rss_kib '<= 1.25')"
}
cpu_row kept_ours kept_gst GStreamer '<= 1.0' "MJPEG 1080p30 kept: CPU ms/frame vs GStreamer" "<= 1.0x"
cpu_row kept_ours kept_ffmpeg ffmpeg '<= 0.7' "MJPEG 1080p30 kept: CPU ms/frame vs ffmpeg" "<= 0.7x"
rss_row kept_ours kept_gst GStreamer "MJPEG 1080p30 kept: peak RSS MiB vs GStreamer"
rss_row kept_ours kept_ffmpeg ffmpeg "MJPEG 1080p30 kept: peak RSS MiB vs ffmpeg"
if has reencode_ours ms && has kept_ours ms; then
  row "MJPEG 1080p30: re-encoding over keeping, CPU" "$(calc "$(median_of kept_ours ms)" 3)" \
    "$(calc "$(median_of reencode_ours ms)" 3) re-enc" "$(ratio_text reencode_ours kept_ours ms)" ">= 5x" \
    "$(verdict reencode_ours kept_ours ms '>= 5')"
fi
cpu_row yuyv_ours yuyv_gst GStreamer '<= 1.0' "YUYV 1080p25 to MJPEG: CPU ms/frame vs GStreamer" "<= 1.0x"
rss_row yuyv_ours yuyv_gst GStreamer "YUYV 1080p25 to MJPEG: peak RSS MiB vs GStreamer"

echo
echo "Camera movies against GStreamer and ffmpeg on the fake camera: ratio = median of the rounds' ratios (min-max)"
printf '| %-48s | %-10s | %-12s | %-18s | %-8s | %-7s |\n' measure ours peer ratio target result
printf '|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..50})" "$(printf -- '-%.0s' {1..12})" "$(printf -- '-%.0s' {1..14})" \
  "$(printf -- '-%.0s' {1..20})" "$(printf -- '-%.0s' {1..10})" "$(printf -- '-%.0s' {1..9})"
printf '%s\n' "${rows[@]}"
