#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# UI-stall benchmark: how long the capture control keeps its UI thread from running while it
# finishes movies and stills, and while it talks to a slow camera (target: longest stall under
# 50 ms). Prints a table and one "uistall scenario=..." line per scenario, for the test pattern
# and then for the fake V4L2 camera with every ioctl answered late.
#
# Usage: bench/uistall.sh [BUILD_DIR [more quorvix_uistall options]]   (default: build)
# Environment:
#   BENCH_UI_REPS           repetitions per scenario (default 5)
#   BENCH_UI_SYNC_DELAY_MS  extra milliseconds on every fsync, a slow disk (default 0)
#   BENCH_UI_DIR            where the files go (default: BENCH_DIR, else the build folder). Keep it
#                           on a real disk: on tmpfs fsync costs nothing and the figures say little.
#   BENCH_UI_IOCTL_DELAY_MS how late the fake camera answers each ioctl (default 20; a UVC camera
#                           takes 1 to 30 ms for a control or query over USB)
#   BENCH_UI_CAMERA=0       skip the camera scenarios
#   BENCH_UI_CAMERA_ARGS    more options for the camera run (e.g. "--only camera-grab"); the
#                           script's own arguments go to the test-pattern run
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
shift || true
tool=$build/bench/quorvix_uistall
[ -x "$tool" ] || { echo "missing $tool: build the quorvix_uistall target first" >&2; exit 1; }
dir=${BENCH_UI_DIR:-${BENCH_DIR:-$build}}
mkdir -p "$dir"

status=0
echo "== UI stalls of the capture control"
QT_QPA_PLATFORM=offscreen "$tool" --reps "${BENCH_UI_REPS:-5}" --sync-delay-ms "${BENCH_UI_SYNC_DELAY_MS:-0}" \
  --dir "$dir" "$@" || status=$?

[ "${BENCH_UI_CAMERA:-1}" = 0 ] && exit $status
preload=$build/tests/fakev4l2/libquorvix_fakev4l2.so
if [ ! -e "$preload" ]; then
  echo "camera scenarios skipped: $preload is missing (build the quorvix_fakev4l2 target)"
  exit $status
fi
delay=${BENCH_UI_IOCTL_DELAY_MS:-20}
camera=$(mktemp -d "${TMPDIR:-/tmp}/uistall-camera-XXXXXX")
trap 'rm -rf "$camera"' EXIT
touch "$camera/video0"
cat >"$camera/fake.conf" <<EOF
device=$camera/video0
card=Slow Camera
format=MJPG 1920x1080 30
format=MJPG 640x480 30
format=YUYV 640x480 30
EOF
# Sound from ALSA's null device: silence at the real rate, on any machine. PulseAudio is pointed
# nowhere so that the input falls through to it at once.
echo 'pcm.!default { type null }' >"$camera/asound.conf"
echo
echo "== UI stalls on a slow camera (fake V4L2 camera, every ioctl $delay ms late)"
env LD_PRELOAD="$preload" QUORVIX_FAKEV4L2="$camera/fake.conf" QUORVIX_FAKEV4L2_IOCTL_DELAY_MS="$delay" \
  QUORVIX_VIDEO_DEVICE_DIR="$camera" ALSA_CONFIG_PATH="/usr/share/alsa/alsa.conf:$camera/asound.conf" \
  PULSE_SERVER=unix:/nonexistent QT_QPA_PLATFORM=offscreen \
  "$tool" --camera --reps "${BENCH_UI_REPS:-5}" --dir "$dir" ${BENCH_UI_CAMERA_ARGS:-} || status=$?
exit $status
