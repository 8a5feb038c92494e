#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Takes docs/main-window.png: the main window connected to the test-pattern driver and previewing,
# driven through its buttons under a virtual X server, as the GUI smoke test does.
# Usage: scripts/screenshot.sh [path/to/quorvix-test-gui] [output.png]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program="${1:-$root/build/src/quorvix-test-gui}"
output="${2:-$root/docs/main-window.png}"
[ -x "$program" ] || { echo "no program at $program: build it first (make build)" >&2; exit 1; }
for tool in xvfb-run xdotool import; do
  command -v "$tool" >/dev/null || { echo "missing $tool (packages xvfb, xdotool, imagemagick)" >&2; exit 1; }
done
unset QT_QPA_PLATFORM
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$program" "$output"
fi

work="$(mktemp -d)"
# No camera devices: only the test pattern is listed, so the picture is the same on every machine.
mkdir -p "$work/nodev"
export QUORVIX_VIDEO_DEVICE_DIR="$work/nodev"

"$program" >"$work/program.log" 2>&1 &
pid=$!
cleanup() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
fail() { echo "screenshot: $*" >&2; exit 1; }

# shellcheck source=scripts/gui_driver.sh
. "$root/scripts/gui_driver.sh"
find_main_window "$work/program.log"

click 374 18                  # "&Connect Source"
wait_window "Select Video Capture Device"
sleep 0.3
xdotool key Return            # the test-pattern driver
wait_gone "Select Video Capture Device"
sleep 1
click 526 80                  # "Preview"
xdotool mousemove 0 0         # no hover highlight in the picture
sleep 2                       # a few seconds of live video in the control

mkdir -p "$(dirname "$output")"
# Only the main window; a small palette keeps the PNG small without visible loss.
import -window "$wid" -strip -colors 256 -define png:compression-level=9 "$work/shot.png"
mv "$work/shot.png" "$output"
kill -0 "$pid" || fail "the program exited: $(cat "$work/program.log")"
echo "wrote $output ($(identify -format '%wx%h' "$output"), $(stat -c %s "$output") bytes)"
