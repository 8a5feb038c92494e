#!/usr/bin/env bash
# Smoke test of quorvix-capture: listing, a short movie checked by ffmpeg/ffprobe, a still checked
# by ImageMagick, and rejection of bad arguments.
# Usage: cli_smoke.sh /path/to/quorvix-capture
set -u
tool=${1:?usage: cli_smoke.sh /path/to/quorvix-capture}
work=${QUORVIX_CLI_TEST_DIR:-$(mktemp -d)}
rm -rf "$work" && mkdir -p "$work"
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# The test pattern is always listed; with no devices it is driver 0.
if out=$("$tool" --list) && grep -q $'^0\tQuorvix Test Pattern\t.*\ttest-pattern\t' <<<"$out"; then
  pass "--list shows the test pattern"
else
  fail "--list does not show the test pattern as driver 0:"$'\n'"$out"
fi

movie=$work/movie.avi
if report=$("$tool" --movie "$movie" --driver 0 --size 320x240 --seconds 1 --period-us 66667 --codec mjpeg --quality 80); then
  echo "$report"
  written=$(sed -n 's/^frames written: //p' <<<"$report")
  errors=$(ffmpeg -nostdin -v error -xerror -i "$movie" -f null - 2>&1)
  status=$?
  if [ $status -eq 0 ] && [ -z "$errors" ]; then pass "movie decodes without errors"; else fail "ffmpeg decode (exit $status): $errors"; fi
  probed=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$movie")
  if [ -n "$written" ] && [ "$written" -gt 0 ] && [ "$probed" = "$written" ]; then
    pass "movie holds the $written frames reported"
  else
    fail "frames reported '$written', frames in file '$probed'"
  fi
else
  fail "--movie exited $?"
fi

for format in jpeg bmp; do
  still=$work/still.$format
  if "$tool" --still "$still" --format "$format" --size 320x240 >/dev/null; then
    if info=$(identify -regard-warnings "$still" 2>&1); then
      pass "$format still reads: $info"
    else
      fail "identify rejects the $format still: $info"
    fi
  else
    fail "--still --format $format exited $?"
  fi
done

# Bad arguments: exit code 2 and a message, no file.
check_rejects() {
  local out status
  out=$("$tool" "$@" 2>&1)
  status=$?
  if [ $status -eq 2 ] && [ -n "$out" ]; then pass "rejects $*"; else fail "'$*' exited $status: $out"; fi
}
check_rejects --bogus-option
check_rejects
check_rejects --movie "$work/bad.avi" --size 320by240
check_rejects --movie "$work/bad.avi" --codec h264
check_rejects --movie "$work/bad.avi" --seconds -1
check_rejects --still "$work/bad.jpg" --quality 101
check_rejects --still "$work/bad.jpg" --format png
[ -e "$work/bad.avi" ] || [ -e "$work/bad.jpg" ] && fail "a rejected command left a file behind"

# Failures at run time: exit code 1.
"$tool" --still "$work/bad.jpg" --size 333x222 >/dev/null 2>&1
status=$?
[ $status -eq 1 ] && pass "unoffered size fails" || fail "unoffered size exited $status"
"$tool" --still "$work/bad.jpg" --driver 99 >/dev/null 2>&1
status=$?
[ $status -eq 1 ] && pass "missing driver fails" || fail "missing driver exited $status"

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
