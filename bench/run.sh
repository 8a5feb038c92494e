#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Capture benchmark: quorvix-capture and the capture control side by side with GStreamer, ffmpeg
# and ffplay doing the same work, in alternating pairs; then a long run with the other core busy
# and still latency. Prints one table: ours, the peer, the ratio (median of the pairs' ratios and
# their range), the target, whether it is met, and the figures recorded for an earlier commit.
#
#   movies, 1920x1080 at 25 fps to MJPEG AVI, whole processes under /usr/bin/time, CPU per frame
#   in the file:
#     test pattern   ours (colour bars, a ramp, a moving square, text) / gst-launch videotestsrc
#                    is-live (SMPTE bars) / ffmpeg testsrc2, each at the same JPEG quantiser
#     YUYV source    ours on the fake V4L2 camera / GStreamer fed YUY2 by videotestsrc / ffmpeg on
#                    the same fake camera (/ GStreamer v4l2src on it, when it accepts the camera)
#     camera MJPEG   ours on a fake MJPEG camera: the camera's JPEG kept / decoded and re-encoded
#   preview        bench/preview.sh: the capture control against ffplay, 1920x1080 30 fps shown
#                  in 273x251 and 1280x720, on an Xvfb of its own
#   busy core      BENCH_BUSY_SECONDS of the test-pattern movie with one core kept busy: drops,
#                  memory over time
#   stills         quorvix_stillbench: JPEG and BMP still latency
#
# Usage: bench/run.sh [BUILD_DIR]   (default: build)
# Environment (a shorter run: BENCH_SECONDS=3 BENCH_PAIRS=2 BENCH_PREVIEW_SECONDS=5
# BENCH_PREVIEW_PAIRS=1 BENCH_BUSY_SECONDS=0 BENCH_STILL_RUNS=10):
#   BENCH_SECONDS          length of each movie run (default 10)
#   BENCH_PAIRS            rounds of the movie comparisons (default 5)
#   BENCH_PREVIEW_SECONDS  length of each preview run (default 20; 0 skips the preview)
#   BENCH_PREVIEW_PAIRS    ours/ffplay pairs per preview size (default 3)
#   BENCH_PREVIEW_AREAS    preview window sizes (default "273x251 1280x720")
#   BENCH_BUSY_SECONDS     length of the busy-core run (default 60; 0 skips it)
#   BENCH_STILL_RUNS       writes per still variant (default 50; 0 skips the stills)
#   BENCH_QUALITY          our MJPEG quality (default 85); the peers get the matching quantiser
#   BENCH_GST_V4L2         0 leaves out GStreamer's v4l2src on the fake camera (default: tried)
#   BENCH_DIR              where the files go (default: a fresh folder under /tmp, removed afterwards)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
# shellcheck source=bench/lib.sh
source "$here/lib.sh"
tool=$build/src/tools/quorvix-capture
stillbench=$build/bench/quorvix_stillbench
fake=$build/tests/fakev4l2/libquorvix_fakev4l2.so
seconds=${BENCH_SECONDS:-10}
pairs=${BENCH_PAIRS:-5}
preview_seconds=${BENCH_PREVIEW_SECONDS:-20}
busy_seconds=${BENCH_BUSY_SECONDS:-60}
still_runs=${BENCH_STILL_RUNS:-50}
quality=${BENCH_QUALITY:-85}
try_gst_v4l2=${BENCH_GST_V4L2:-1}
period_us=40000
size=1920x1080
width=1920
height=1080
rate=25
frames_wanted=$((seconds * rate))

# Figures of an earlier build for the "before" column (our figure; the ratio where there is a
# peer): this script's defaults on the 2-core machine the project is benchmarked on, which other
# work shared at the time; the stills in particular swing with that (6.4 ms JPEG median in an
# earlier run of the same build). The movie rows were measured with the fake camera as it is now
# (pictures copied, not painted per frame), so that only our own code differs.
before_label="71e6e7a, 2026-12-17"
declare -A before=(
  [pattern_gst]="6.64; 1.22x"
  [pattern_ffmpeg]="6.64; 0.59x"
  [rss]="85.5"
  [yuyv_gst]="9.08; 1.30x"
  [yuyv_ffmpeg]="9.08; 0.75x"
  [yuyv_gstv4l2]="9.08; 1.62x"
  [camera]="2.200; 3.65x"
  [busy]="0 of 1500, flat"
  [preview_273x251]="2.90; 0.81x"
  [preview_share_273x251]="100.0; 1.00x"
  [preview_cpu_273x251]="0.086; 0.81x"
  [preview_1280x720]="4.43; 0.27x"
  [preview_share_1280x720]="100.0; 1.00x"
  [preview_cpu_1280x720]="0.131; 0.27x"
  [still_jpeg]="19.98/30.98"
  [still_bmp]="23.99/83.00"
)

for f in "$tool" "$stillbench" "$fake"; do
  [ -e "$f" ] || { echo "missing $f: build quorvix-capture, quorvix_stillbench, quorvix_previewbench and quorvix_fakev4l2 first" >&2; exit 1; }
done
for p in ffmpeg ffprobe gst-launch-1.0 /usr/bin/time; do
  command -v "$p" >/dev/null || { echo "missing $p (scripts/install-deps.sh installs it)" >&2; exit 1; }
done

started=$(date +%s)
if [ -n "${BENCH_DIR:-}" ]; then
  work=$BENCH_DIR
  mkdir -p "$work"
  rm -f "$work/records"
else
  work=$(mktemp -d /tmp/quorvix-bench-XXXXXX)
fi
busy_pid=""
cleanup() {
  if [ -n "$busy_pid" ]; then
    kill "$busy_pid" 2>/dev/null || true
    wait "$busy_pid" 2>/dev/null || true
  fi
  if [ -z "${BENCH_DIR:-}" ]; then rm -rf "$work"; fi
}
trap cleanup EXIT
: >"$work/records"
# No camera nodes: driver 0 is the test pattern.
mkdir -p "$work/no-devices"
export QT_LOGGING_RULES="quorvix.*.info=false"

# The same quantiser for all three encoders. Our quality q is FFmpeg's qscale 31 - (30q + 50)/100;
# libjpeg's quality Q scales the standard tables by (200 - 2Q)% (Q >= 50) or 5000/Q %, FFmpeg's
# qscale s by s/8: the tool's own mapping (src/engine/output/movie/videoencoder.cpp).
qscale=$((31 - (quality * 30 + 50) / 100))
gst_quality=$(awk -v s=$qscale 'BEGIN { p = 12.5 * s; q = p <= 100 ? (200 - p) / 2 : 5000 / p; q = int(q + 0.5); print (q < 1 ? 1 : q > 100 ? 100 : q) }')

# The fake camera: one node, a configuration per format; frames are made inside the process that
# reads them, so that work counts for every program reading the camera.
cam=$work/camera
mkdir -p "$cam/dev"
# A character node (the numbers of /dev/null; the fake library answers for it by its path) where
# the machine lets us make one: GStreamer's v4l2src opens only character devices.
mknod "$cam/dev/video0" c 1 3 2>/dev/null || touch "$cam/dev/video0"
echo "device=$cam/dev/video0" >"$cam/yuyv.conf"
echo "format=YUYV $size $rate" >>"$cam/yuyv.conf"
echo "device=$cam/dev/video0" >"$cam/mjpg.conf"
echo "format=MJPG $size $rate" >>"$cam/mjpg.conf"

# A run that fails is reported and left out: its pair then has no ratio.
ours_movie() {
  local label=$1 round=$2 devices=$3 conf=$4
  shift 4
  local preload=()
  [ -n "$conf" ] && preload=(LD_PRELOAD="$fake" QUORVIX_FAKEV4L2="$conf")
  timed "$label" "$round" env QUORVIX_VIDEO_DEVICE_DIR="$devices" "${preload[@]}" "$tool" --movie "$work/$label.avi" \
    --driver 0 --size $size --period-us $period_us --seconds "${movie_seconds:-$seconds}" --codec mjpeg --quiet "$@" || return 0
  rec "$label" "$round" dropped "$(report_field "$work/$label.out" 'frames dropped')"
  movie_figures "$label" "$round"
}
gst_movie() {
  local label=$1 round=$2 source=$3 format=$4
  # shellcheck disable=SC2086 # the source is a pipeline element with its properties
  timed "$label" "$round" gst-launch-1.0 -q $source num-buffers=$frames_wanted \
    ! video/x-raw,format="$format",width=$width,height=$height,framerate=$rate/1 \
    ! jpegenc quality="$gst_quality" ! avimux ! filesink location="$work/$label.avi" || return 0
  movie_figures "$label" "$round"
}
# ffmpeg_movie LABEL ROUND CAMERA_CONF|"" INPUT_OPTIONS...
ffmpeg_movie() {
  local label=$1 round=$2 conf=$3
  shift 3
  local preload=()
  [ -n "$conf" ] && preload=(LD_PRELOAD="$fake" QUORVIX_FAKEV4L2="$conf")
  timed "$label" "$round" env "${preload[@]}" ffmpeg -y -nostdin -loglevel error "$@" -t "$seconds" -c:v mjpeg -q:v "$qscale" "$work/$label.avi" || return 0
  movie_figures "$label" "$round"
}
on_camera() { env LD_PRELOAD="$fake" QUORVIX_FAKEV4L2="$1" "${@:2}"; }

# The quantisation tables (DQT segments) of a movie's first frame, to show that encoders quantise
# alike. The scan stops at the start of the entropy-coded data.
first_dqt() {
  ffmpeg -v error -i "$1" -frames:v 1 -c copy -f mjpeg - 2>/dev/null | head -c 4096 | od -An -v -tu1 | tr -s ' ' '\n' |
    awk 'NF { b[n++] = $1 } END {
      out = ""
      for (i = 0; i + 3 < n; i++) {
        if (b[i] != 255) continue
        if (b[i + 1] == 218) break
        if (b[i + 1] == 219) { len = b[i + 2] * 256 + b[i + 3]; for (j = i + 4; j < i + 2 + len && j < n; j++) out = out b[j] ","; i += 1 + len }
      }
      print out }' || true
}

echo "Quorvix capture benchmark, $(nproc) cores, work in $work; load average before/after each run"
echo "== test pattern to MJPEG: ${size} at ${rate} fps, ${seconds} s, ${pairs} rounds"
echo "   quality: ours --quality $quality = FFmpeg qscale $qscale = libjpeg quality $gst_quality;"
echo "   ffmpeg -q:v $qscale, GStreamer jpegenc quality=$gst_quality. The pictures differ: ours are colour bars, a"
echo "   ramp, a moving square and text, GStreamer's SMPTE bars, ffmpeg's testsrc2 (more detail, dearer to encode);"
echo "   the bytes per frame below show how much each file holds. The YUYV rows compare on the same pictures."
for round in $(seq "$pairs"); do
  ours_movie pattern_ours "$round" "$work/no-devices" "" --quality "$quality"
  gst_movie pattern_gst "$round" "videotestsrc is-live=true" I420
  ffmpeg_movie pattern_ffmpeg "$round" "" -f lavfi -i "testsrc2=size=$size:rate=$rate"
done
if command -v od >/dev/null; then
  dqt_ours=$(first_dqt "$work/pattern_ours.avi")
  dqt_gst=$(first_dqt "$work/pattern_gst.avi")
  if [ -n "$dqt_ours" ] && [ "$dqt_ours" = "$dqt_gst" ]; then same="the same"; else same=different; fi
  echo "   quantisation tables of the first frame, ours and GStreamer's (both libjpeg): $same; ffmpeg's MJPEG"
  echo "   encoder has tables of another shape, so against it only the sizes compare"
fi
kib_per_frame() { calc "$(median_of "$1" bytes) / $(median_of "$1" frames) / 1024" 1; }
if [ -n "$(values pattern_ours bytes)" ] && [ -n "$(values pattern_ffmpeg bytes)" ] && [ -n "$(values pattern_gst bytes)" ]; then
  echo "   bytes per frame: ours $(kib_per_frame pattern_ours) KiB," \
    "ffmpeg $(kib_per_frame pattern_ffmpeg) KiB, GStreamer $(kib_per_frame pattern_gst) KiB"
fi

echo "== YUYV ${size} ${rate} fps source to MJPEG, ${seconds} s, ${pairs} rounds"
echo "   ours, ffmpeg and GStreamer's v4l2src read the fake camera (its colour bars), videotestsrc makes SMPTE bars; each line"
echo "   shows the chroma the file got (ours 4:2:0, the others keep the source's 4:2:2)"
gst_v4l2=0
if [ "$try_gst_v4l2" = 1 ]; then
  # GStreamer's v4l2src opens only character devices, which the fake camera's node is only where
  # mknod was allowed: tried once, left out when it refuses.
  if on_camera "$cam/yuyv.conf" timeout 20 gst-launch-1.0 -q v4l2src device="$cam/dev/video0" num-buffers=3 \
    ! video/x-raw,format=YUY2,width=$width,height=$height ! fakesink >"$work/gst-v4l2-probe.txt" 2>&1; then
    gst_v4l2=1
  else
    echo "   GStreamer v4l2src does not take the fake camera ($(grep -m1 -i 'error' "$work/gst-v4l2-probe.txt" | cut -c1-120)): left out"
  fi
fi
for round in $(seq "$pairs"); do
  ours_movie yuyv_ours "$round" "$cam/dev" "$cam/yuyv.conf" --quality "$quality"
  gst_movie yuyv_gst "$round" "videotestsrc is-live=true" YUY2
  ffmpeg_movie yuyv_ffmpeg "$round" "$cam/yuyv.conf" -f v4l2 -input_format yuyv422 -video_size $size -framerate $rate -i "$cam/dev/video0"
  if [ "$gst_v4l2" = 1 ]; then
    timed yuyv_gstv4l2 "$round" env LD_PRELOAD="$fake" QUORVIX_FAKEV4L2="$cam/yuyv.conf" gst-launch-1.0 -q \
      v4l2src device="$cam/dev/video0" num-buffers=$frames_wanted \
      ! video/x-raw,format=YUY2,width=$width,height=$height,framerate=$rate/1 \
      ! jpegenc quality="$gst_quality" ! avimux ! filesink location="$work/yuyv_gstv4l2.avi"
    movie_figures yuyv_gstv4l2 "$round"
  fi
done

# What the fake camera itself costs in the figures of programs reading it: ffmpeg reading it with
# nothing decoded or encoded.
camera_only_ms=""
if timed yuyv_camera_only 1 env LD_PRELOAD="$fake" QUORVIX_FAKEV4L2="$cam/yuyv.conf" ffmpeg -nostdin -loglevel error \
  -f v4l2 -input_format yuyv422 -video_size $size -framerate $rate -i "$cam/dev/video0" -t "$seconds" -c copy -f null -; then
  camera_only_ms=$(calc "$(values yuyv_camera_only cpu) * 1000 / $frames_wanted" 3)
  echo "   the fake camera's own share of these figures, read by ffmpeg with nothing encoded (-c copy to null): $camera_only_ms ms/frame"
fi

echo "== MJPEG ${size} ${rate} fps camera to MJPEG: its JPEG frames kept against re-encoded, ${seconds} s, ${pairs} rounds"
for round in $(seq "$pairs"); do
  ours_movie camera_kept "$round" "$cam/dev" "$cam/mjpg.conf"
  ours_movie camera_reencode "$round" "$cam/dev" "$cam/mjpg.conf" --reencode --quality "$quality"
  # The same for a third of the time: the difference is the cost of frames alone, without the
  # start-up (libraries, the fake camera encoding its pictures) that a short run is mostly made of.
  movie_seconds=$(( (seconds + 2) / 3 )) ours_movie camera_kept_short "$round" "$cam/dev" "$cam/mjpg.conf"
  movie_seconds=$(( (seconds + 2) / 3 )) ours_movie camera_reencode_short "$round" "$cam/dev" "$cam/mjpg.conf" \
    --reencode --quality "$quality"
  for mode in kept reencode; do
    long_cpu=$(values "camera_$mode" cpu | tail -1)
    short_cpu=$(values "camera_${mode}_short" cpu | tail -1)
    long_frames=$(values "camera_$mode" frames | tail -1)
    short_frames=$(values "camera_${mode}_short" frames | tail -1)
    if [ -n "$long_cpu" ] && [ -n "$short_cpu" ] && [ "$long_frames" -gt "$short_frames" ]; then
      rec "camera_$mode" "$round" steady "$(calc "($long_cpu - $short_cpu) * 1000 / ($long_frames - $short_frames)" 3)"
    fi
  done
done

if [ "$preview_seconds" -gt 0 ]; then
  BENCH_PREVIEW_SECONDS=$preview_seconds "$here/preview.sh" "$build" "$work" || echo "   the preview comparison failed: left out"
fi

# Samples VmRSS (KiB) of process $1 every $2 seconds into file $3 as "seconds rss" lines.
sample_rss() {
  local pid=$1 step=$2 out=$3 t=0 rss
  while kill -0 "$pid" 2>/dev/null; do
    rss=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$rss" ] && echo "$t $rss" >>"$out"
    sleep "$step"
    t=$((t + step))
  done
}

if [ "$busy_seconds" -gt 0 ]; then
  echo "== ${busy_seconds} s test-pattern movie with the other core busy"
  # One core-bound process stands for the rest of the machine's load.
  sha256sum /dev/zero &
  busy_pid=$!
  load_busy=$(load)
  : >"$work/busy.rss"
  QUORVIX_VIDEO_DEVICE_DIR=$work/no-devices /usr/bin/time -v -o "$work/busy.time" "$tool" --movie "$work/busy.avi" \
    --driver 0 --size $size --period-us $period_us --seconds "$busy_seconds" --codec mjpeg --quality "$quality" \
    --quiet >"$work/busy.report" &
  timer=$!
  child=""
  for _ in $(seq 50); do
    child=$(pgrep -P $timer || true)
    [ -n "$child" ] && break
    sleep 0.1
  done
  [ -n "$child" ] && sample_rss "$child" 2 "$work/busy.rss"
  wait $timer || true
  load_busy="$load_busy-$(load)"
  kill "$busy_pid" 2>/dev/null || true
  wait "$busy_pid" 2>/dev/null || true
  busy_pid=""
  busy_frames=$(report_field "$work/busy.report" 'frames written')
  busy_dropped=$(report_field "$work/busy.report" 'frames dropped')
  busy_repeated=$(report_field "$work/busy.report" 'frames repeated')
  busy_peak=$(peak_kib "$work/busy.time")
  # Memory is flat when nothing grows after warm-up: the second half's peak stays within one
  # 1080p RGB32 frame (8 MiB) of the first half's.
  half=$((busy_seconds / 2))
  warm=$((busy_seconds >= 20 ? 5 : 1))
  read -r rss_min rss_max < <(awk -v w=$warm '$1 >= w { if (min == "" || $2 < min) min = $2; if ($2 > max) max = $2 } END { print min + 0, max + 0 }' "$work/busy.rss")
  first_max=$(awk -v w=$warm -v h=$half '$1 >= w && $1 < h && $2 > m { m = $2 } END { print m + 0 }' "$work/busy.rss")
  second_max=$(awk -v h=$half '$1 >= h && $2 > m { m = $2 } END { print m + 0 }' "$work/busy.rss")
  samples=$(wc -l <"$work/busy.rss")
  if [ "$second_max" -le $((first_max + 8192)) ]; then flat=flat; else flat=growing; fi
  echo "   written/repeated/dropped $busy_frames/$busy_repeated/$busy_dropped, CPU $(cpu_seconds "$work/busy.time") s," \
    "VmRSS $(calc "$rss_min / 1024" 1)-$(calc "$rss_max / 1024" 1) MiB ($samples samples every 2 s from ${warm} s)," \
    "peak 1st/2nd half $(calc "$first_max / 1024" 1)/$(calc "$second_max / 1024" 1) MiB, peak RSS $(calc "$busy_peak / 1024" 1) MiB ($flat), load $load_busy"
fi

if [ "$still_runs" -gt 0 ]; then
  echo "== still latency, ${still_runs} writes each"
  QUORVIX_VIDEO_DEVICE_DIR=$work/no-devices "$stillbench" "$still_runs" "$work" | tee "$work/still.txt"
  still_field() { grep -F "$1" "$work/still.txt" | sed -n "s/.*$2 *\([0-9.]*\) ms.*/\1/p"; }
  # From the newest frame as the test pattern delivers it, 4:2:0 YUV, its RGB made on request; a
  # stillbench without that case (an older build) is read for its RGB32 frame instead.
  jpeg_case='JPEG q85 from I420 frame' bmp_case='BMP from I420 frame'
  grep -qF "$jpeg_case" "$work/still.txt" || { jpeg_case='JPEG q85 libjpeg-turbo RGB32'; bmp_case='BMP (ours'; }
  jpeg_median=$(still_field "$jpeg_case" median)
  jpeg_p99=$(still_field "$jpeg_case" p99)
  bmp_median=$(still_field "$bmp_case" median)
  bmp_p99=$(still_field "$bmp_case" p99)
fi

# --- the table ------------------------------------------------------------------------------

verdict() {
  case "$(test_expr "$1" 2>/dev/null)" in
  1) echo met ;;
  0) echo missed ;;
  *) echo "no data" ;;
  esac
}
# "median (min-max)" of pair ratios A/B of a metric, with a suffix; "-" when no pair ran.
ratio_text() {
  local m lo hi n
  read -r m lo hi n < <(pair_ratios "$1" "$2" "$3")
  if [ "$n" = 0 ]; then echo "-"; else echo "$(calc "$m" 2)x ($(calc "$lo" 2)-$(calc "$hi" 2))"; fi
}
ratio_median() { pair_ratios "$1" "$2" "$3" | cut -d' ' -f1; }
has() { [ -n "$(values "$1" "$2" | head -1)" ]; }
ms_text() { if has "$1" "$2"; then calc "$(median_of "$1" "$2")" "${3:-2}"; else echo "-"; fi; }

rows=()
# row KEY MEASURE OURS PEER RATIO TARGET VERDICT
row() {
  local key=$1
  shift
  rows+=("$(printf '| %-50s | %-15s | %-21s | %-18s | %-16s | %-6s | %-22s |' "$@" "${before[$key]:--}")")
}

if has pattern_ours ms; then
  r_gst=$(ratio_median pattern_ours pattern_gst ms)
  r_ff=$(ratio_median pattern_ours pattern_ffmpeg ms)
  row pattern_gst "test pattern MJPEG: CPU/frame ms, vs GStreamer" "$(ms_text pattern_ours ms)" "$(ms_text pattern_gst ms) GStreamer" \
    "$(ratio_text pattern_ours pattern_gst ms)" "<= 1.0x" "$(verdict "$r_gst <= 1.0")"
  row pattern_ffmpeg "test pattern MJPEG: CPU/frame ms, vs ffmpeg" "$(ms_text pattern_ours ms)" "$(ms_text pattern_ffmpeg ms) ffmpeg" \
    "$(ratio_text pattern_ours pattern_ffmpeg ms)" "<= 0.5x" "$(verdict "$r_ff <= 0.5")"
  read -r _ _ rss_top _ < <(summary pattern_ours rss_kib)
  row rss "test pattern MJPEG: tool peak RSS MiB (max)" "$(calc "$rss_top / 1024" 1)" \
    "$(calc "$(median_of pattern_gst rss_kib) / 1024" 1) GStreamer" \
    "$(ratio_text pattern_ours pattern_gst rss_kib)" "<= 48 MiB" "$(verdict "$rss_top / 1024 <= 48")"
fi
if has yuyv_ours ms; then
  r_yuyv=$(ratio_median yuyv_ours yuyv_gst ms)
  row yuyv_gst "YUYV source MJPEG: CPU/frame ms, vs GStreamer YUY2" "$(ms_text yuyv_ours ms)" "$(ms_text yuyv_gst ms) GStreamer" \
    "$(ratio_text yuyv_ours yuyv_gst ms)" "<= 1.0x" "$(verdict "$r_yuyv <= 1.0")"
  row yuyv_ffmpeg "YUYV source MJPEG: CPU/frame ms, vs ffmpeg" "$(ms_text yuyv_ours ms)" "$(ms_text yuyv_ffmpeg ms) ffmpeg" \
    "$(ratio_text yuyv_ours yuyv_ffmpeg ms)" "-" "-"
  if has yuyv_gstv4l2 ms; then
    row yuyv_gstv4l2 "YUYV source MJPEG: vs GStreamer v4l2src" "$(ms_text yuyv_ours ms)" "$(ms_text yuyv_gstv4l2 ms) v4l2src" \
      "$(ratio_text yuyv_ours yuyv_gstv4l2 ms)" "<= 1.0x" "$(verdict "$(ratio_median yuyv_ours yuyv_gstv4l2 ms) <= 1.0")"
  fi
fi
if has camera_kept ms; then
  r_kept=$(ratio_median camera_reencode camera_kept ms)
  row camera "camera MJPEG kept: CPU/frame ms, re-encode/kept" "$(ms_text camera_kept ms 3)" "$(ms_text camera_reencode ms) re-encode" \
    "$(ratio_text camera_reencode camera_kept ms)" ">= 5x cheaper" "$(verdict "$r_kept >= 5")"
  if has camera_kept steady; then
    r_steady=$(ratio_median camera_reencode camera_kept steady)
    row camera_steady "camera MJPEG kept, start-up left out: ms/frame" "$(ms_text camera_kept steady 3)" \
      "$(ms_text camera_reencode steady) re-encode" "$(ratio_text camera_reencode camera_kept steady)" ">= 5x cheaper" \
      "$(verdict "$r_steady >= 5")"
  fi
fi
if [ "$busy_seconds" -gt 0 ]; then
  row busy "${busy_seconds} s, other core busy: dropped, memory" "$busy_dropped of $((busy_frames + busy_dropped)), $flat" "-" "-" \
    "0 dropped, flat" "$(verdict "$busy_dropped == 0 && \"$flat\" == \"flat\"")"
fi
for area in ${BENCH_PREVIEW_AREAS:-273x251 1280x720}; do
  has "prev_ours_$area" ms || continue
  r_prev=$(ratio_median "prev_ours_$area" "prev_ffplay_$area" ms)
  share=$(median_of "prev_ours_$area" share)
  row "preview_$area" "preview 1080p in $area: CPU ms per shown frame" "$(ms_text "prev_ours_$area" ms)" \
    "$(ms_text "prev_ffplay_$area" ms) ffplay" "$(ratio_text "prev_ours_$area" "prev_ffplay_$area" ms)" "<= 1.0x" "$(verdict "$r_prev <= 1.0")"
  row "preview_share_$area" "preview 1080p in $area: frames shown %" "$(ms_text "prev_ours_$area" share 1)" \
    "$(ms_text "prev_ffplay_$area" share 1) ffplay" "$(ratio_text "prev_ours_$area" "prev_ffplay_$area" share)" ">= 95%" "$(verdict "$share >= 95")"
  row "preview_cpu_$area" "preview 1080p in $area: CPU s per second" "$(ms_text "prev_ours_$area" cpu_per_s 3)" \
    "$(ms_text "prev_ffplay_$area" cpu_per_s 3) ffplay" "$(ratio_text "prev_ours_$area" "prev_ffplay_$area" cpu_per_s)" "-" "-"
done
if [ "$still_runs" -gt 0 ]; then
  row still_jpeg "JPEG q85 still 1080p: median/p99 ms" "$jpeg_median/$jpeg_p99" "-" "-" "median <= 10" "$(verdict "$jpeg_median <= 10")"
  row still_bmp "BMP still 1080p: median/p99 ms" "$bmp_median/$bmp_p99" "-" "-" "-" "-"
fi

echo
echo "Quorvix benchmark: ours against the peers, $(nproc) cores; ratio = median of the pairs' ratios (min-max)"
if [ "$preview_seconds" -gt 0 ]; then preview_text="${BENCH_PREVIEW_PAIRS:-3}x${preview_seconds} s"; else preview_text=skipped; fi
echo "movies ${pairs}x${seconds} s, preview $preview_text; CPU of whole processes (user+sys); \"before\": $before_label"
printf '| %-50s | %-15s | %-21s | %-18s | %-16s | %-6s | %-22s |\n' measure ours peer ratio target result before
printf '|%s|%s|%s|%s|%s|%s|%s|\n' "$(printf -- '-%.0s' {1..52})" "$(printf -- '-%.0s' {1..17})" "$(printf -- '-%.0s' {1..23})" \
  "$(printf -- '-%.0s' {1..20})" "$(printf -- '-%.0s' {1..18})" "$(printf -- '-%.0s' {1..8})" "$(printf -- '-%.0s' {1..24})"
printf '%s\n' "${rows[@]}"
if [ -n "$camera_only_ms" ]; then
  echo "Ours and ffmpeg on the YUYV source include the fake camera making its frames: $camera_only_ms ms/frame (ffmpeg reading it, nothing encoded)."
fi
echo "(whole run: $(($(date +%s) - started)) s)"
