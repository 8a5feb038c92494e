#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Sources the bash completion of quorvix-capture and asks it for completions the way bash does
# (COMP_WORDS/COMP_CWORD), against the built tool: options from --help, driver numbers from
# --list, file names and the values of the choice options.
#
#   completion_check.sh TOOL COMPLETION_FILE
set -euo pipefail

tool="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
completion="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }

work="$(mktemp -d /tmp/quorvix-completion.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/nodev" "$work/files/my folder" "$work/home"
touch "$work/files/movie one.avi" "$work/files/movie two.avi" "$work/files/still.jpg"
# No cameras (only the test pattern is listed) and a scratch home for the tool's start-up.
export QUORVIX_VIDEO_DEVICE_DIR="$work/nodev" HOME="$work/home" XDG_STATE_HOME="$work/home/state"

# shellcheck source=/dev/null
source "$completion"
complete -p quorvix-capture > /dev/null || fail "the file registers no completion for quorvix-capture"

# Completes the command line in the arguments (the last one is the word being completed, as bash
# splits it: "--format=j" is "--format" "=" "j") and prints the candidates sorted, one a line.
complete_line() {
  COMP_WORDS=("$tool" "$@")
  COMP_CWORD=$(($# ))
  COMPREPLY=()
  _quorvix_capture quorvix-capture "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
  [ ${#COMPREPLY[@]} -eq 0 ] || printf '%s\n' "${COMPREPLY[@]}" | sort
}

drivers="$("$tool" --list | awk -F '\t' 'NR > 1 { print $1 }' | sort)"
[ -n "$drivers" ] || fail "--list lists no driver"

failures=0
# Each case: the words after the tool's name, separated by ";" (the last is the word being
# completed, empty after a trailing ";"), "|", the candidates expected, sorted, separated by ";"
# ("" for none).
cases=(
  "--fo|--force-camera-settings;--format;--formats"
  "--formats;--dr|--driver"
  "--li|--list"
  "--audio-s|--audio-source"
  "--still;x.jpg;--si|--size"
  "--format;j|jpeg"
  "--format;|bmp;jpeg"
  "--format;=;b|bmp"
  "--format;=|bmp;jpeg"
  "--codec;|mjpeg;raw"
  "--movie;x.avi;--audio;--audio-source;d|device"
  "--driver;|$(paste -sd ';' - <<< "$drivers")"
  "--movie;$work/files/movie|$work/files/movie one.avi;$work/files/movie two.avi"
  "--repair;$work/files/my|$work/files/my folder"
  "--still;$work/files/st|$work/files/still.jpg"
  "--seconds;|"
)
for case in "${cases[@]}"; do
  words="${case%%|*}" expected="${case#*|}"
  IFS=';' read -r -a argv <<< "$words"
  [[ "$words" == *";" ]] && argv+=("")
  got="$(complete_line "${argv[@]}" | paste -sd ';' -)"
  if [ "$got" = "$expected" ]; then
    echo "ok: quorvix-capture ${argv[*]}<TAB> -> $got"
  else
    echo "FAIL: quorvix-capture ${argv[*]}<TAB> -> '$got', expected '$expected'" >&2
    failures=$((failures + 1))
  fi
done

# Every option --help names is offered after "--".
help_options="$("$tool" --help | grep -oE -- '(^|[ ,])--[a-z][a-z-]*' | sed 's/^[ ,]*//' | sort -u)"
offered="$(complete_line --)"
missing="$(comm -23 <(echo "$help_options") <(echo "$offered"))"
[ -z "$missing" ] || { echo "FAIL: not offered after --: $missing" >&2; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] || fail "$failures completion(s) wrong"
echo "completion check passed"
