#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Survey benchmark: quorvix-capture --survey of a fake V4L2 camera (tests/fakev4l2) with 20 modes
# at 2 s each, timed from start to exit (target: under 60 s, so that the overhead of starting and
# stopping 20 streams and putting the camera's settings back stays small beside the 40 s of
# streaming), with the CPU it used. Prints a table and one "survey ..." line.
#
# Usage: bench/survey.sh [BUILD_DIR]   (default: build)
# Environment: BENCH_SURVEY_SECONDS  seconds per mode (default 2); BENCH_SURVEY_IOCTL_DELAY_MS how
# late the fake camera answers each ioctl (default 5; a UVC camera takes 1 to 30 ms over USB)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
tool=$build/src/tools/quorvix-capture
fake=$build/tests/fakev4l2/libquorvix_fakev4l2.so
seconds=${BENCH_SURVEY_SECONDS:-2}
for f in "$tool" "$fake"; do
  [ -e "$f" ] || { echo "missing $f: build quorvix-capture and quorvix_fakev4l2 first" >&2; exit 1; }
done
command -v /usr/bin/time >/dev/null || { echo "missing /usr/bin/time" >&2; exit 1; }

work=$(mktemp -d /tmp/quorvix-survey-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/dev"
touch "$work/dev/video0"
# 20 modes: five sizes of YUYV and MJPEG, each at 30 and 15 fps.
{
  echo "device=$work/dev/video0"
  for size in 320x240 640x480 800x600 1280x720 1920x1080; do
    echo "format=YUYV $size 30,15"
    echo "format=MJPG $size 30,15"
  done
} >"$work/camera.conf"

echo "== Survey of 20 modes at $seconds s each (fake camera, ioctls ${BENCH_SURVEY_IOCTL_DELAY_MS:-5} ms late)"
QUORVIX_VIDEO_DEVICE_DIR=$work/dev QUORVIX_FAKEV4L2=$work/camera.conf \
  QUORVIX_FAKEV4L2_IOCTL_DELAY_MS=${BENCH_SURVEY_IOCTL_DELAY_MS:-5} LD_PRELOAD=$fake \
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
  "$tool" --survey --driver 0 --seconds-per-mode "$seconds" --quiet --json "$work/survey.json" >"$work/table.txt"
read -r wall user sys rss <"$work/time"
modes=$(grep -cE '^(YUYV|MJPEG) ' "$work/table.txt" || true)
streamed=$(grep -E '^(YUYV|MJPEG) ' "$work/table.txt" | grep -vc refused || true)
streaming=$(awk -v n="$modes" -v s="$seconds" 'BEGIN { print n * s }')
overhead=$(awk -v w="$wall" -v t="$streaming" 'BEGIN { printf "%.1f", w - t }')
verdict=$(awk -v w="$wall" 'BEGIN { print (w < 60 ? "met" : "missed") }')
printf '%-28s %s\n' "modes (streamed)" "$modes ($streamed)" "wall s" "$wall" "of which streaming s" "$streaming" \
  "overhead s" "$overhead" "cpu user+sys s" "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }')" "peak rss kib" "$rss" \
  "target (under 60 s)" "$verdict"
echo "survey modes=$modes streamed=$streamed seconds_per_mode=$seconds wall_s=$wall overhead_s=$overhead cpu_s=$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') target=$verdict"
[ "$verdict" = met ]
