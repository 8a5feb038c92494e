#!/usr/bin/env bash
# Fails when a folder of the program includes a header from a folder it may not depend on.
# The folders are layered, and each includes only its own headers and those of the layers
# below it:
#   app/                                         the main window, and start-up
#   capture/, driver_select/, settings/, presets/  the handlers, which do not include each other
#   forms/                                       what every window is built from
#   control/                                     the capture control's interface
# Only the program's start-up, app/main.cpp, may include the control's implementation.
set -euo pipefail
src="${1:-$(dirname "$0")}"

allowed_for() {
  case "$1" in
    app/main.cpp) echo "app capture driver_select settings presets forms control quorvixx" ;;
    app/*) echo "app capture driver_select settings presets forms control" ;;
    capture/* | driver_select/* | settings/* | presets/*) echo "${1%%/*} forms control" ;;
    forms/*) echo "forms control" ;;
    control/*) echo "control" ;;
  esac
}

folders=(app capture driver_select settings presets forms control)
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
  allowed=" $(allowed_for "$file") "
  if [[ "$allowed" != *" ${target%%/*} "* ]]; then
    echo "$file:$line includes \"$target\", but ${file%%/*}/ may include only: $(allowed_for "$file")" >&2
    bad=$((bad + 1))
  fi
done < <(grep -rnE --include='*.h' --include='*.cpp' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' \
           "${folders[@]}" || true)

if [ "$bad" -gt 0 ]; then
  echo "folder_layering: $bad include(s) against the folder layers" >&2
  exit 1
fi
echo "folder_layering: $checked files, every include within its folder's layers"
