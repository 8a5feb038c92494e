#!/usr/bin/env bash
# Capture benchmark: quorvix-capture against the ffmpeg command-line tool on the same 1080p25 MJPEG
# work, a long run with the other core kept busy, and still latency. Prints a report table.
#
# Usage: bench/run.sh [BUILD_DIR]   (default: build)
# Environment:
#   BENCH_SECONDS       length of the ours-vs-ffmpeg comparison (default 30)
#   BENCH_BUSY_SECONDS  length of the busy-core run (default 60; 0 skips it)
#   BENCH_STILL_RUNS    writes per still variant (default 50)
#   BENCH_MATCHED       1 (default) adds a run of ours at --quality 0, the quantiser ffmpeg's
#                       default MJPEG settings end up at, to separate pipeline cost from quality
#   BENCH_DIR           where the files go (default: a fresh folder under /tmp, removed afterwards)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
tool=$build/src/tools/quorvix-capture
stillbench=$build/bench/quorvix_stillbench
seconds=${BENCH_SECONDS:-30}
busy_seconds=${BENCH_BUSY_SECONDS:-60}
still_runs=${BENCH_STILL_RUNS:-50}
matched=${BENCH_MATCHED:-1}
period_us=40000
size=1920x1080
rate=25

for f in "$tool" "$stillbench"; do
  [ -x "$f" ] || { echo "missing $f: build the quorvix-capture and quorvix_stillbench targets first" >&2; exit 1; }
done
for p in ffmpeg ffprobe /usr/bin/time; do
  command -v "$p" >/dev/null || { echo "missing $p" >&2; exit 1; }
done

if [ -n "${BENCH_DIR:-}" ]; then
  work=$BENCH_DIR
  mkdir -p "$work"
else
  work=$(mktemp -d /tmp/quorvix-bench-XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi
# No camera nodes: driver 0 is the test pattern.
mkdir -p "$work/no-devices"
export QUORVIX_VIDEO_DEVICE_DIR=$work/no-devices

# Value of "Label: value" from /usr/bin/time -v output.
time_field() { sed -n "s/^[[:space:]]*$2: //p" "$1"; }
# Value of "key: value" from the tool's report.
report_field() { sed -n "s/^$2: //p" "$1"; }
# Arithmetic on decimals: calc EXPRESSION [DECIMALS]; test EXPRESSION prints 1 or 0.
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
test_expr() { awk "BEGIN { print (($1) ? 1 : 0) }"; }
cpu_seconds() { calc "$(time_field "$1" 'User time (seconds)') + $(time_field "$1" 'System time (seconds)')" 3; }
packets() { ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$1"; }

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

load() { cut -d' ' -f1 /proc/loadavg; }

# Runs the tool under /usr/bin/time for $1 seconds, output prefix $2; samples RSS every $3 seconds
# when $3 is set; further arguments go to the tool.
run_ours() {
  local secs=$1 prefix=$2 sample=${3:-}
  shift 3 || shift $#
  /usr/bin/time -v -o "$prefix.time" "$tool" --movie "$prefix.avi" --driver 0 --size $size \
    --period-us $period_us --seconds "$secs" --codec mjpeg "$@" >"$prefix.report" &
  local timer=$!
  if [ -n "$sample" ]; then
    local child=""
    for _ in $(seq 50); do
      child=$(pgrep -P $timer || true)
      [ -n "$child" ] && break
      sleep 0.1
    done
    [ -n "$child" ] && sample_rss "$child" "$sample" "$prefix.rss"
  fi
  wait $timer
}

# Load of the machine around each run: other work on the machine shows up here.
echo "== ${seconds} s comparison: ${size} at ${rate} fps, MJPEG (work in $work)"
load_ours="$(load)"
run_ours "$seconds" "$work/ours" 2
load_ours="$load_ours-$(load)"
ours_frames=$(report_field "$work/ours.report" 'frames written')
ours_dropped=$(report_field "$work/ours.report" 'frames dropped')
ours_repeated=$(report_field "$work/ours.report" 'frames repeated')
ours_cpu=$(cpu_seconds "$work/ours.time")
ours_rss=$(time_field "$work/ours.time" 'Maximum resident set size (kbytes)')
ours_bytes=$(stat -c %s "$work/ours.avi")
ours_packets=$(packets "$work/ours.avi")
read -r ours_rss_min ours_rss_max < <(awk '$1 >= 2 { if (min == "" || $2 < min) min = $2; if ($2 > max) max = $2 } END { print min + 0, max + 0 }' "$work/ours.rss")

load_ff="$(load)"
/usr/bin/time -v -o "$work/ffmpeg.time" ffmpeg -y -nostdin -loglevel error \
  -f lavfi -i testsrc2=size=$size:rate=$rate -t "$seconds" -c:v mjpeg "$work/ffmpeg.avi"
load_ff="$load_ff-$(load)"
ff_frames=$(packets "$work/ffmpeg.avi")
ff_cpu=$(cpu_seconds "$work/ffmpeg.time")
ff_rss=$(time_field "$work/ffmpeg.time" 'Maximum resident set size (kbytes)')
ff_bytes=$(stat -c %s "$work/ffmpeg.avi")

ours_ms=$(calc "$ours_cpu * 1000 / $ours_frames" 3)
ff_ms=$(calc "$ff_cpu * 1000 / $ff_frames" 3)
ratio=$(calc "$ours_ms / $ff_ms" 3)

if [ "$matched" = 1 ]; then
  echo "== ${seconds} s of ours at --quality 0"
  load_q0="$(load)"
  run_ours "$seconds" "$work/q0" "" --quality 0
  load_q0="$load_q0-$(load)"
  q0_frames=$(report_field "$work/q0.report" 'frames written')
  q0_dropped=$(report_field "$work/q0.report" 'frames dropped')
  q0_ms=$(calc "$(cpu_seconds "$work/q0.time") * 1000 / $q0_frames" 3)
  q0_bytes=$(stat -c %s "$work/q0.avi")
fi

if [ "$busy_seconds" -gt 0 ]; then
  echo "== ${busy_seconds} s with the other core busy"
  # One core-bound process stands for the rest of the machine's load.
  sha256sum /dev/zero &
  busy=$!
  load_busy="$(load)"
  run_ours "$busy_seconds" "$work/busy" 2 || true
  load_busy="$load_busy-$(load)"
  kill "$busy" 2>/dev/null || true
  wait "$busy" 2>/dev/null || true
  busy_frames=$(report_field "$work/busy.report" 'frames written')
  busy_dropped=$(report_field "$work/busy.report" 'frames dropped')
  busy_repeated=$(report_field "$work/busy.report" 'frames repeated')
  busy_cpu_ms=$(calc "$(cpu_seconds "$work/busy.time") * 1000 / $busy_frames" 3)
  busy_peak=$(time_field "$work/busy.time" 'Maximum resident set size (kbytes)')
  # Memory is flat when nothing grows after warm-up: the second half's peak stays within one
  # 1080p RGB32 frame (8 MiB) of the first half's.
  half=$((busy_seconds / 2))
  warm=$((busy_seconds >= 20 ? 5 : 1))
  read -r rss_min rss_max < <(awk -v w=$warm '$1 >= w { if (min == "" || $2 < min) min = $2; if ($2 > max) max = $2 } END { print min + 0, max + 0 }' "$work/busy.rss")
  first_max=$(awk -v w=$warm -v h=$half '$1 >= w && $1 < h && $2 > m { m = $2 } END { print m + 0 }' "$work/busy.rss")
  second_max=$(awk -v h=$half '$1 >= h && $2 > m { m = $2 } END { print m + 0 }' "$work/busy.rss")
  samples=$(wc -l <"$work/busy.rss")
  if [ "$second_max" -le $((first_max + 8192)) ]; then flat=yes; else flat=no; fi
fi

echo "== still latency, ${still_runs} writes each"
"$stillbench" "$still_runs" "$work" | tee "$work/still.txt"
still_field() { grep -F "$1" "$work/still.txt" | sed -n "s/.*$2 *\([0-9.]*\) ms.*/\1/p"; }
jpeg_median=$(still_field 'JPEG q85 libjpeg-turbo RGB32' median)
jpeg_p99=$(still_field 'JPEG q85 libjpeg-turbo RGB32' p99)
bmp_median=$(still_field 'BMP (ours' median)
bmp_p99=$(still_field 'BMP (ours' p99)

verdict() { if [ "$(test_expr "$1")" = 1 ]; then echo met; else echo MISSED; fi; }
echo
echo "Quorvix capture benchmark: $size, ${rate} fps (period ${period_us} us), MJPEG; $(nproc) cores"
printf '%-44s %14s %14s\n' "${seconds} s movie" "quorvix-capture" "ffmpeg"
printf '%-44s %14s %14s\n' "frames in file" "$ours_packets" "$ff_frames"
printf '%-44s %14s %14s\n' "frames written / repeated / dropped" "$ours_frames/$ours_repeated/$ours_dropped" "-"
printf '%-44s %14s %14s\n' "CPU user+sys (s)" "$(calc "$ours_cpu")" "$(calc "$ff_cpu")"
printf '%-44s %14s %14s\n' "CPU per frame (ms)" "$ours_ms" "$ff_ms"
printf '%-44s %14s %14s\n' "peak RSS (MiB)" "$(calc "$ours_rss / 1024" 1)" "$(calc "$ff_rss / 1024" 1)"
printf '%-44s %14s %14s\n' "VmRSS min/max every 2 s from 2 s (MiB)" "$(calc "$ours_rss_min / 1024" 1)/$(calc "$ours_rss_max / 1024" 1)" "-"
printf '%-44s %14s %14s\n' "file size (MiB)" "$(calc "$ours_bytes / 1048576" 1)" "$(calc "$ff_bytes / 1048576" 1)"
printf '%-44s %14s %14s\n' "load average before-after" "$load_ours" "$load_ff"
if [ "$matched" = 1 ]; then
  printf '%-44s %14s %s\n' "ours at --quality 0: CPU per frame (ms)" "$q0_ms" \
    "(ratio $(calc "$q0_ms / $ff_ms" 3); dropped $q0_dropped; $(calc "$q0_bytes / 1048576" 1) MiB; load $load_q0)"
fi
echo
printf '%-44s %14s %s\n' "CPU per frame, ours / ffmpeg" "$ratio" "(target <= 0.75: $(verdict "$ratio <= 0.75"))"
if [ "$busy_seconds" -gt 0 ]; then
  printf '%-44s %14s %s\n' "${busy_seconds} s busy core: written/repeated/dropped" "$busy_frames/$busy_repeated/$busy_dropped" \
    "(target 0 dropped: $(verdict "$busy_dropped == 0"))"
  printf '%-44s %14s\n' "${busy_seconds} s busy core: CPU per frame (ms)" "$busy_cpu_ms"
  printf '%-44s %14s %s\n' "${busy_seconds} s busy core: VmRSS min/max (MiB)" \
    "$(calc "$rss_min / 1024" 1)/$(calc "$rss_max / 1024" 1)" "($samples samples every 2 s, from ${warm} s)"
  printf '%-44s %14s %s\n' "  peak 1st half / 2nd half (MiB), peak RSS" \
    "$(calc "$first_max / 1024" 1)/$(calc "$second_max / 1024" 1)" "(peak $(calc "$busy_peak / 1024" 1); flat: $flat)"
  printf '%-44s %14s\n' "  load average before-after" "$load_busy"
fi
printf '%-44s %14s %s\n' "JPEG q85 still 1080p median/p99 (ms)" "$jpeg_median/$jpeg_p99" "(target median <= 10: $(verdict "$jpeg_median <= 10"))"
printf '%-44s %14s\n' "BMP still 1080p median/p99 (ms)" "$bmp_median/$bmp_p99"
