#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Fails when a folder of the program includes a header from a folder it may not depend on.
# The folders are layered, and each includes only its own headers and those of the layers
# below it:
#   app/                                         the main window, and start-up
#   capture/, driver_select/, settings/, presets/  the handlers, which do not include each other
#   forms/                                       what every window is built from
#   control/                                     the capture control's interface
# The Qt Designer plugin, designer/, stands on the control alone, as any program on the shared
# library does: never on the engine, which that library does not export.
# Only the program's start-up, app/main.cpp, may include the control's implementation (and the
# engine's list of the signals that end a program, which the tool shares, and the version). Below the
# program, the control's implementation and the command-line tool stand on the engine, which never
# includes either of them, and the engine is layered in turn:
#   quorvixx/ (the control), tools/ (quorvix-capture)
#   engine/output/   in turn layered by job:
#     presets/                 capture presets
#     movie/, stills/          movies (with their sound) and still images
#     audio/                   sound capture
#     files/                   crash-safe write targets and the write journal
#     repair/                  the repair of interrupted AVI files
#     outputlog.h              the output's log category
#   engine/source/   drivers, frames and conversions, camera settings and surveys
#   engine/util/     threads, disk writes and syncs
# engine/averror.h and the generated engine/version.h are shared by the engine's layers.
set -euo pipefail
src="${1:-$(dirname "$0")}"

# What every part of engine/output/ may include.
out_below="engine/output/outputlog.h engine/source engine/util engine/averror.h engine/version.h"

allowed_for() {
  case "$1" in
    app/main.cpp) echo "app capture driver_select settings presets forms control quorvixx engine/util/endsignals.h engine/version.h" ;;
    app/*) echo "app capture driver_select settings presets forms control" ;;
    capture/* | driver_select/* | settings/* | presets/*) echo "${1%%/*} forms control" ;;
    forms/*) echo "forms control" ;;
    control/*) echo "control" ;;
    quorvixx/*) echo "quorvixx control engine" ;;
    designer/*) echo "designer quorvixx control" ;;
    tools/*) echo "tools engine" ;;
    engine/output/presets/*) echo "engine/output/presets engine/output/movie engine/output/files $out_below" ;;
    engine/output/movie/*) echo "engine/output/movie engine/output/audio engine/output/files engine/output/repair $out_below" ;;
    engine/output/stills/*) echo "engine/output/stills engine/output/files $out_below" ;;
    engine/output/audio/*) echo "engine/output/audio $out_below" ;;
    engine/output/files/*) echo "engine/output/files engine/output/repair $out_below" ;;
    engine/output/repair/*) echo "engine/output/repair $out_below" ;;
    engine/output/*) echo "$out_below" ;;
    engine/source/*) echo "engine/source engine/util engine/averror.h engine/version.h" ;;
    engine/util/*) echo "engine/util" ;;
    engine/*) echo "" ;;
  esac
}

# Whether the include `target` lies in one of the allowed folders (or is an allowed file).
allowed_include() {
  local target=$1 item
  for item in $2; do
    [[ "$target" == "$item" || "$target" == "$item"/* ]] && return 0
  done
  return 1
}

folders=(app capture driver_select settings presets forms control quorvixx designer tools engine)
cd "$src"
for folder in "${folders[@]}"; do
  [ -d "$folder" ] || { echo "folder_layering: $src/$folder is missing" >&2; exit 2; }
done
checked="$(find "${folders[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) | wc -l)"
[ "$checked" -gt 0 ] || { echo "folder_layering: no sources found under $src" >&2; exit 2; }

bad=0
# Quoted includes naming a folder; a bare name is the including file's own folder.
while IFS= read -r hit; do
  file="${hit%%:*}"
  rest="${hit#*:}"
  line="${rest%%:*}"
  target="${rest#*\"}"
  target="${target%%\"*}"
  [[ "$target" == */* ]] || continue
  if ! allowed_include "$target" "$(allowed_for "$file")"; then
    echo "$file:$line includes \"$target\", but ${file%/*}/ may include only: $(allowed_for "$file")" >&2
    bad=$((bad + 1))
  fi
done < <(grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' \
           "${folders[@]}" || true)

if [ "$bad" -gt 0 ]; then
  echo "folder_layering: $bad include(s) against the folder layers" >&2
  exit 1
fi
echo "folder_layering: $checked files, every include within its folder's layers"
