#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The program answers --help and --version without a display (before Qt, which needs one,
# starts), exits 0, and a Qt option with its value before them does not get in the way.
# Usage: gui_options.sh /path/to/quorvix-test-gui
set -u
program=${1:?usage: gui_options.sh /path/to/quorvix-test-gui}
unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
version=$(sed -n 's/^project([^)]* VERSION \([0-9][0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt" | head -1)
[ -n "$version" ] || fail "no version found in $source_dir/CMakeLists.txt"

for args in "--version" "-v" "-style Windows --version"; do
  # shellcheck disable=SC2086 # the words are separate arguments
  out=$("$program" $args 2>&1); status=$?
  if [ "$status" -eq 0 ] && [ "$out" = "quorvix-test-gui $version" ]; then
    pass "$args prints $out"
  else
    fail "$args: exit $status, printed '$out', expected 'quorvix-test-gui $version'"
  fi
done

for args in "--help" "-h" "-platform offscreen --help"; do
  # shellcheck disable=SC2086
  out=$("$program" $args 2>/dev/null); status=$?
  missing=""
  for option in --help --version -platform -style; do
    grep -qe "^ *\(-[a-zA-Z], \)\?$option\b" <<<"$out" || missing="$missing $option"
  done
  if [ "$status" -eq 0 ] && [ -z "$missing" ] && grep -q '^Usage: quorvix-test-gui' <<<"$out"; then
    pass "$args prints the usage"
  else
    fail "$args: exit $status, usage missing:${missing:- (the Usage line)}"
  fi
done

# Without those options it still needs a display, and says so.
if "$program" >/dev/null 2>&1; then status=0; else status=$?; fi
[ "$status" -eq 2 ] && pass "no display: exit 2" || fail "no display: exit $status, expected 2"

# A platform named on the command line is Qt's to open, display or not: a plugin that does not
# exist makes Qt fail, not the program's display check.
ulimit -c 0
out=$("$program" -platform no-such-platform 2>&1)
if grep -q "no-such-platform" <<<"$out" && ! grep -q "no display found" <<<"$out"; then
  pass "-platform is left to Qt"
else
  fail "-platform no-such-platform: '$out'"
fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
