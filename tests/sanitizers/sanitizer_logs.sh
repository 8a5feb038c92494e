#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Sanitizer reports of a program that a test script starts in the background (gui_smoke): the
# script ends the program with a signal and drops its output, so the reports go to files in DIR
# instead, and this checks them after the test.
#   sanitizer_logs.sh clear DIR   empty DIR before the test
#   sanitizer_logs.sh check DIR   fail, printing them, when DIR holds any report
set -euo pipefail
action=${1:?usage: sanitizer_logs.sh clear|check DIR}
dir=${2:?usage: sanitizer_logs.sh clear|check DIR}
case "$action" in
clear)
  rm -rf "$dir"
  mkdir -p "$dir"
  ;;
check)
  shopt -s nullglob
  logs=("$dir"/*)
  if [ ${#logs[@]} -eq 0 ]; then
    echo "no sanitizer reports in $dir"
    exit 0
  fi
  for log in "${logs[@]}"; do
    echo "=== $log"
    cat "$log"
  done
  echo "FAIL: ${#logs[@]} sanitizer report file(s) in $dir" >&2
  exit 1
  ;;
*)
  echo "usage: sanitizer_logs.sh clear|check DIR" >&2
  exit 2
  ;;
esac
