#!/usr/bin/env bash
# UI-stall benchmark: how long the capture control keeps its UI thread from running while it
# finishes movies and stills (target: longest stall under 50 ms). Prints a table and one
# "uistall scenario=..." line per scenario.
#
# Usage: bench/uistall.sh [BUILD_DIR [more quorvix_uistall options]]   (default: build)
# Environment:
#   BENCH_UI_REPS           repetitions per scenario (default 5)
#   BENCH_UI_SYNC_DELAY_MS  extra milliseconds on every fsync, a slow disk (default 0)
#   BENCH_UI_DIR            where the files go (default: BENCH_DIR, else the build folder). Keep it
#                           on a real disk: on tmpfs fsync costs nothing and the figures say little.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
shift || true
tool=$build/bench/quorvix_uistall
[ -x "$tool" ] || { echo "missing $tool: build the quorvix_uistall target first" >&2; exit 1; }
dir=${BENCH_UI_DIR:-${BENCH_DIR:-$build}}
mkdir -p "$dir"

echo "== UI stalls of the capture control"
QT_QPA_PLATFORM=offscreen "$tool" --reps "${BENCH_UI_REPS:-5}" --sync-delay-ms "${BENCH_UI_SYNC_DELAY_MS:-0}" \
  --dir "$dir" "$@"
