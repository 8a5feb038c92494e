#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# GUI memory check: the test GUI's main window and capture control, on the built-in test pattern,
# through a seeded random session (bench/guimemory.cpp). Prints the resident set size every few
# seconds and, once a minute, at rest (disconnected, every file complete); then the figure at rest
# after warm-up and at the end, and "flat: yes" when the end is within 4 MiB of the former.
#
# Usage: bench/guimemory.sh [BUILD_DIR [more quorvix_guimemory options]]   (default: build)
# Environment:
#   BENCH_GUI_MEMORY_SECONDS  length of the session (default 300)
#   BENCH_GUI_MEMORY_SEED     random seed (default 1); the same seed runs the same steps
#   BENCH_GUI_MEMORY_DIR      scratch folder for stills, movies, presets and the write journal
#                             (default: a fresh temporary folder, removed afterwards)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
shift || true
tool=$build/bench/quorvix_guimemory
[ -x "$tool" ] || { echo "missing $tool: build the quorvix_guimemory target first" >&2; exit 1; }

if [ -n "${BENCH_GUI_MEMORY_DIR:-}" ]; then
  dir=$BENCH_GUI_MEMORY_DIR
  mkdir -p "$dir"
else
  dir=$(mktemp -d "${TMPDIR:-/tmp}/guimemory.XXXXXX")
  trap 'rm -rf "$dir"' EXIT
fi
# No camera: driver 0 is the test pattern, whatever this machine has plugged in. Presets and the
# write journal stay in the scratch folder too.
mkdir -p "$dir/devices" "$dir/files" "$dir/config" "$dir/state" "$dir/runtime"
chmod 700 "$dir/runtime"

echo "== GUI memory over a seeded random session (${BENCH_GUI_MEMORY_SECONDS:-300} s)"
# The program's own messages (movies opened and closed, refused steps) go to a log in the scratch
# folder; it is shown when the run fails.
status=0
QT_QPA_PLATFORM=offscreen QUORVIX_VIDEO_DEVICE_DIR="$dir/devices" \
  XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/state" XDG_RUNTIME_DIR="$dir/runtime" \
  "$tool" --seconds "${BENCH_GUI_MEMORY_SECONDS:-300}" --seed "${BENCH_GUI_MEMORY_SEED:-1}" \
  --dir "$dir/files" --quiet "$@" 2>"$dir/guimemory.log" || status=$?
if [ "$status" -ne 0 ]; then
  echo "quorvix_guimemory failed ($status); the end of its log:" >&2
  tail -n 20 "$dir/guimemory.log" >&2
fi
exit "$status"
