#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Starts the real program under a virtual X server and, through its buttons as a user would,
# connects the test-pattern driver, captures a BMP and a JPEG still and a 5 s movie, then checks
# the files the strict way.
set -euo pipefail
program="$1"
unset QT_QPA_PLATFORM
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/nodev"
export QUORVIX_VIDEO_DEVICE_DIR="$work/nodev"

fail() { echo "FAIL: $*" >&2; exit 1; }
# A command that fails outside a check (an xdotool call, an ffprobe of a missing file) would end
# the test under set -e without a word: it says which one instead, in the sourced helpers too.
set -E
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND exited $?" >&2' ERR

"$program" > "$work/program.log" 2>&1 &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# shellcheck source=scripts/gui_driver.sh
. "$(dirname "$0")/../../scripts/gui_driver.sh"
find_main_window "$work/program.log"

click 374 18                  # "&Connect Source"
wait_window "Select Video Capture Device"
sleep 0.3
xdotool key Return            # Select the test-pattern driver
wait_gone "Select Video Capture Device"
sleep 1
click 526 80                  # "Preview"

type_into 90 290 "$work/still.bmp"
click 234 290                 # "Capture Frame"
type_into 90 290 "$work/still.jpg"
click 100 312                 # "as JPEG"
click 234 290                 # "Capture Frame"

type_into 198 350 "$work/movie.avi"
click 470 405                 # "Time Limit Enabled"
click 77 374                  # "Capture AVI": 5 s at 66667 µs

# The capture runs for its 5 s limit; then the file stops growing and decodes cleanly.
sleep 5
last=-1
for _ in $(seq 1 60); do
  size="$(stat -c %s "$work/movie.avi" 2>/dev/null || echo 0)"
  if [ "$size" -gt 0 ] && [ "$size" = "$last" ] && ffmpeg -v error -xerror -i "$work/movie.avi" -f null - >/dev/null 2>&1; then
    break
  fi
  last="$size"
  sleep 0.5
done

identify -regard-warnings "$work/still.bmp" | grep -q "BMP.* 640x480 " || fail "still.bmp: $(identify "$work/still.bmp" 2>&1)"
identify -regard-warnings "$work/still.jpg" | grep -q "JPEG 640x480 " || fail "still.jpg: $(identify "$work/still.jpg" 2>&1)"
errors="$(ffmpeg -v error -xerror -i "$work/movie.avi" -f null - 2>&1)" || fail "movie.avi does not decode: $errors"
[ -z "$errors" ] || fail "movie.avi decodes with errors: $errors"
frames="$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$work/movie.avi")"
rate="$(ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 "$work/movie.avi")"
[ "$rate" = "1000000/66667" ] || fail "movie.avi frame rate $rate"
[ "$frames" -ge 73 ] && [ "$frames" -le 77 ] || fail "movie.avi has $frames frames, expected 75 +- 2"
kill -0 "$pid" || fail "the program is no longer running"

# The session ending (SIGTERM) in the middle of a 5 s capture finishes the movie as closing the
# window does: the program ends by itself and the file has its index.
type_into 198 350 "$work/term.avi"
click 77 374                  # "Capture AVI"
sleep 2
kill -TERM "$pid"
for _ in $(seq 1 300); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  stack=$(gdb -p "$pid" -batch -ex "thread apply all bt 8" 2>/dev/null | grep -E "^#|^Thread" | head -60)
  kill -9 "$pid"
  fail "the program did not end within 30 s of SIGTERM: $(tail -5 "$work/program.log")"$'\n'"$stack"
fi
status=0
wait "$pid" || status=$?
[ "$status" = 0 ] || fail "the program exited $status on SIGTERM: $(tail -5 "$work/program.log")"
[ -f "$work/term.avi" ] || fail "SIGTERM left no term.avi: $(ls -a "$work")"
errors="$(ffmpeg -v error -xerror -i "$work/term.avi" -f null - 2>&1)" || fail "term.avi does not decode: $errors"
term_read="$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$work/term.avi")"
term_header="$(ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 "$work/term.avi")"
[ "$term_read" -gt 0 ] && [ "$term_read" -lt 70 ] || fail "term.avi has $term_read frames; SIGTERM came after about 30"
[ "$term_read" = "$term_header" ] || fail "term.avi: $term_read frames read, its header says $term_header"
echo "gui smoke: stills 640x480 BMP and JPEG, movie $frames frames at $rate, SIGTERM mid-capture: $term_read frames, indexed"
