#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# PipeWire camera benchmark: our tool and GStreamer recording the same PipeWire camera node, in
# alternating pairs, on the nodes of tests/camera/pwnodes.sh. Two jobs:
#   re-encode    testcam's raw UYVY 1280x720 at 30 fps into MJPEG at the same quantiser
#                (ours --quality Q against jpegenc at the matching libjpeg quality)
#   passthrough  mjpegcam's own 640x480 JPEG frames into an AVI unchanged
#                (ours against pipewiresrc ! image/jpeg ! avimux)
# Whole processes are measured (/usr/bin/time: user + system CPU, peak RSS), start-up included;
# the node's own work (the daemon's test source, the GStreamer producer) is in neither. Prints a
# table of medians: CPU per frame and its ratio to GStreamer's (target <= 1.0x), and peak RSS.
#
# Usage: bench/pipewire.sh [BUILD_DIR]   (default: build)
# Environment: BENCH_PW_SECONDS (default 10), BENCH_PW_PAIRS (default 3), BENCH_QUALITY (default 85)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
tool=$build/src/tools/quorvix-capture
seconds=${BENCH_PW_SECONDS:-10}
pairs=${BENCH_PW_PAIRS:-3}
quality=${BENCH_QUALITY:-85}
[ -x "$tool" ] || { echo "missing $tool: build quorvix-capture first" >&2; exit 1; }
for p in gst-launch-1.0 ffprobe /usr/bin/time; do
  command -v "$p" >/dev/null || { echo "missing $p" >&2; exit 1; }
done

work=$(mktemp -d /tmp/quorvix-pipewire-bench-XXXXXX)
state=$work/state
mkdir -p "$state" "$work/nodev"
cleanup() { QUORVIX_PWNODES_DIR=$state "$here/../tests/camera/pwnodes.sh" stop >/dev/null 2>&1 || true; rm -rf "$work"; }
trap cleanup EXIT
set +e
QUORVIX_PWNODES_DIR=$state QUORVIX_PWNODES_OWNER=$$ "$here/../tests/camera/pwnodes.sh" start >"$work/env"
rc=$?
set -e
[ $rc -eq 0 ] || { echo "PipeWire benchmark skipped: the camera nodes cannot run here (pwnodes.sh exit $rc)"; exit 0; }
export XDG_RUNTIME_DIR=$state/run PIPEWIRE_RUNTIME_DIR=$state/run QUORVIX_VIDEO_DEVICE_DIR=$work/nodev
export QT_LOGGING_RULES="quorvix.*.info=false" GST_REGISTRY=$work/gst-registry.bin

# The same quantiser for both encoders (as bench/run.sh): our quality q is FFmpeg's qscale
# 31 - (30q + 50)/100; libjpeg's quality Q scales the standard tables by (200 - 2Q)%.
qscale=$((31 - (quality * 30 + 50) / 100))
gst_quality=$(awk -v s=$qscale 'BEGIN { p = 12.5 * s; q = p <= 100 ? (200 - p) / 2 : 5000 / p; q = int(q + 0.5); print (q < 1 ? 1 : q > 100 ? 100 : q) }')
frames=$((seconds * 30))
list=$("$tool" --list)
index_of() { awk -F'\t' -v n="$1" '$4 == "pipewire" && $5 == n { print $1 }' <<<"$list"; }
testcam=$(index_of testcam)
mjpegcam=$(index_of mjpegcam)

# measure LABEL ROUND COMMAND...: runs it under /usr/bin/time; appends "cpu_s rss_kib frames" to
# $work/LABEL.txt (frames counted in the file it wrote, $work/LABEL-ROUND.avi).
measure() {
  local label=$1 round=$2
  shift 2
  /usr/bin/time -v -o "$work/time" "$@" >/dev/null 2>"$work/err" || { echo "$label failed: $(tail -3 "$work/err")" >&2; return 0; }
  local user sys rss n
  user=$(sed -n 's/^[[:space:]]*User time (seconds): //p' "$work/time")
  sys=$(sed -n 's/^[[:space:]]*System time (seconds): //p' "$work/time")
  rss=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/time")
  n=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$work/$label-$round.avi" 2>/dev/null || echo 0)
  echo "$(awk -v u="$user" -v s="$sys" 'BEGIN { print u + s }') $rss $n" >>"$work/$label.txt"
  rm -f "$work/$label-$round.avi"
}

for round in $(seq "$pairs"); do
  # Alternated, and which goes first alternates too, so that neither always meets a warm cache.
  ours_raw() { measure raw_ours "$round" "$tool" --movie "$work/raw_ours-$round.avi" --driver "$testcam" --size 1280x720 \
    --period-us 33333 --seconds "$seconds" --quality "$quality"; }
  gst_raw() { measure raw_gst "$round" gst-launch-1.0 -q pipewiresrc target-object=testcam num-buffers="$frames" \
    ! video/x-raw,format=UYVY,width=1280,height=720,framerate=30/1 ! jpegenc quality="$gst_quality" ! avimux \
    ! filesink location="$work/raw_gst-$round.avi"; }
  ours_copy() { measure copy_ours "$round" "$tool" --movie "$work/copy_ours-$round.avi" --driver "$mjpegcam" \
    --period-us 33333 --seconds "$seconds"; }
  gst_copy() { measure copy_gst "$round" gst-launch-1.0 -q pipewiresrc target-object=mjpegcam num-buffers="$frames" \
    ! image/jpeg,framerate=30/1 ! avimux ! filesink location="$work/copy_gst-$round.avi"; }
  if [ $((round % 2)) -eq 1 ]; then ours_raw; gst_raw; ours_copy; gst_copy; else gst_raw; ours_raw; gst_copy; ours_copy; fi
done

# median FILE COLUMN: the median of a column, per frame for CPU (column 1 divided by column 3).
median() {
  awk -v c="$2" '{ v = c == "cpf" ? ($3 > 0 ? $1 * 1000 / $3 : 0) : $c; print v }' "$1" | sort -g |
    awk '{ a[NR] = $1 } END { if (NR == 0) print 0; else print (NR % 2 ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2) }'
}
echo "PipeWire camera: $pairs alternated pairs of $seconds s (testcam UYVY 1280x720 30 fps; mjpegcam MJPEG 640x480 30 fps);"
echo "quality: ours --quality $quality = GStreamer jpegenc quality=$gst_quality; whole processes, start-up included"
printf '| %-36s | %12s | %12s | %8s | %14s |\n' "job" "ours ms/frame" "GStreamer" "ratio" "peak RSS MiB"
for job in raw copy; do
  [ -s "$work/${job}_ours.txt" ] && [ -s "$work/${job}_gst.txt" ] || { echo "| $job: no figures (a run failed) |"; continue; }
  o=$(median "$work/${job}_ours.txt" cpf)
  g=$(median "$work/${job}_gst.txt" cpf)
  or=$(median "$work/${job}_ours.txt" 2)
  gr=$(median "$work/${job}_gst.txt" 2)
  name=$([ $job = raw ] && echo "re-encode UYVY 1280x720 to MJPEG" || echo "MJPEG passthrough 640x480")
  printf '| %-36s | %12.3f | %12.3f | %7.2fx | %6.1f / %5.1f |\n' "$name" "$o" "$g" \
    "$(awk -v a="$o" -v b="$g" 'BEGIN { print (b > 0 ? a / b : 0) }')" "$(awk -v k="$or" 'BEGIN { print k / 1024 }')" \
    "$(awk -v k="$gr" 'BEGIN { print k / 1024 }')"
  echo "pipewire job=$job ours_cpu_ms_per_frame=$o gst_cpu_ms_per_frame=$g ours_rss_kib=$or gst_rss_kib=$gr pairs=$pairs seconds=$seconds"
done
echo "peak RSS: ours / GStreamer"
