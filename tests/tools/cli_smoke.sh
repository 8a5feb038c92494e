#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Smoke test of quorvix-capture: --version and --help, listing, a short movie checked by
# ffmpeg/ffprobe with its stdout report and stderr progress, a still checked by ImageMagick, a
# movie ended by SIGHUP, --repair, and the exit codes of wrong command lines and failed work.
# Usage: cli_smoke.sh /path/to/quorvix-capture
set -u
tool=${1:?usage: cli_smoke.sh /path/to/quorvix-capture}
work=${QUORVIX_CLI_TEST_DIR:-$(mktemp -d)}
rm -rf "$work" && mkdir -p "$work"
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# --version gives the project's version, from the top-level CMakeLists.txt.
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
version=$(sed -n 's/^project([^)]* VERSION \([0-9][0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt" | head -1)
if out=$("$tool" --version) && [ -n "$version" ] && [ "$out" = "quorvix-capture $version" ]; then
  pass "--version prints $out"
else
  fail "--version printed '$out', expected 'quorvix-capture $version'"
fi

# --help exits 0 on stdout and describes every option.
if out=$("$tool" --help 2>/dev/null); then
  missing=""
  for option in --list --still --movie --repair --driver --size --format --quality --period-us --seconds --codec \
                --audio --audio-source --progress --quiet --verbose --help --version; do
    grep -qe "^ *\(-[a-zA-Z], \)\?$option\b" <<<"$out" || missing="$missing $option"
  done
  [ -z "$missing" ] && pass "--help lists every option" || fail "--help does not list:$missing"$'\n'"$out"
  # Only the tool's own: none of the Qt GUI options that --help-all would bring.
  grep -q -- "--help-all" <<<"$out" && fail "--help offers --help-all"$'\n'"$out"
else
  fail "--help exited $?"
fi

# The movie report on stdout, in this order; bench/run.sh and the checks below read it.
movie_keys='file|size|codec|period us|frames written|frames repeated|frames dropped|frames left out|frames lost by camera|frames damaged|frames missed by program|frames as sent by camera|camera fps|duration s|elapsed s|cpu user s|cpu sys s|cpu per frame ms|peak rss kib|output bytes|camera intervals|camera interval median ms|camera interval p95 ms|camera interval p99 ms|camera interval max ms'
report_keys() { sed -n 's/^\([a-z][a-z0-9 ]*\): .*/\1/p' <<<"$1" | paste -sd'|'; }

# The test pattern is always listed; with no devices it is driver 0.
if out=$("$tool" --list) && grep -q $'^0\tQuorvix Test Pattern\t.*\ttest-pattern\t' <<<"$out"; then
  pass "--list shows the test pattern"
else
  fail "--list does not show the test pattern as driver 0:"$'\n'"$out"
fi

# With only the test pattern, --list says on stderr why no camera is listed: no nodes at all, or
# nodes that are not cameras (a MIPI camera's) with no PipeWire to reach them through.
notcam=$(mktemp -d "${TMPDIR:-/tmp}/cli-smoke-nodes.XXXXXX")
touch "$notcam/video0" "$notcam/video1"
for case in "none|$QUORVIX_VIDEO_DEVICE_DIR|there is no video node" \
            "not cameras|$notcam|2 video nodes in $notcam but none is a camera that streams directly"; do
  IFS='|' read -r what dir expect <<<"$case"
  err=$(QUORVIX_VIDEO_DEVICE_DIR=$dir "$tool" --list 2>&1 >/dev/null)
  if grep -qF "no camera: $expect" <<<"$err" && { [ "$what" = none ] || grep -qF "pipewire-libcamera" <<<"$err"; }; then
    pass "--list says why no camera is listed ($what)"
  else
    fail "--list with $what: '$err'"
  fi
done
rm -rf "$notcam"

movie=$work/movie.avi
if report=$("$tool" --movie "$movie" --driver 0 --size 320x240 --seconds 1 --period-us 66667 --codec mjpeg --quality 80 \
              --progress 2>"$work/progress.txt"); then
  echo "$report"
  keys=$(report_keys "$report")
  if [ "$keys" = "$movie_keys" ] && [ "$(wc -l <<<"$report")" -eq 25 ]; then
    pass "stdout holds just the movie report"
  else
    fail "the movie report on stdout changed:"$'\n'"$report"
  fi
  # Not a terminal: whole lines, no carriage returns or escapes; progress lines, then the summary.
  progress=$(cat "$work/progress.txt")
  cat "$work/progress.txt"
  field() { sed -n "s/^$1: //p" <<<"$report"; }
  summary=$(awk -v s="$(field 'elapsed s')" -v b="$(field 'output bytes')" \
                -v w="$(field 'frames written')" -v d="$(field 'frames dropped')" -v f="$movie" \
                'BEGIN { printf "done: %.1f s, %d frames, %d dropped, %.1f MB in %s", s, w, d, b / 1e6, f }')
  if grep -q $'[\r\033]' "$work/progress.txt"; then
    fail "--progress to a file wrote carriage returns or escapes"
  elif ! grep -qE '^ +[0-9]+\.[0-9] s / 1\.0 s  [0-9]+ frames  [0-9]+ dropped  [0-9]+\.[0-9] MB$' <<<"$progress"; then
    fail "--progress wrote no progress line:"$'\n'"$progress"
  elif [ "$(tail -n 1 <<<"$progress")" != "$summary" ]; then
    fail "the summary does not match the report: expected '$summary'"
  else
    pass "--progress writes progress lines and a summary to stderr"
  fi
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

# Scripts get only the report: nothing on stderr with --quiet, nor by default off a terminal.
for mode in --quiet default; do
  flags=()
  [ "$mode" = --quiet ] && flags=(--quiet)
  if report=$("$tool" --movie "$work/short.avi" --size 320x240 --seconds 0.3 "${flags[@]}" 2>"$work/stderr.txt"); then
    if [ -s "$work/stderr.txt" ]; then
      fail "$mode wrote to stderr: $(cat "$work/stderr.txt")"
    elif [ "$(report_keys "$report")" != "$movie_keys" ]; then
      fail "$mode changed the report:"$'\n'"$report"
    else
      pass "$mode: the report and nothing on stderr"
    fi
  else
    fail "--movie $mode exited $?"
  fi
done

# On a terminal (a pseudo-terminal from script(1)) the line is rewritten in place by default and
# ends with the summary on a line of its own; stdout, redirected, keeps the report.
if command -v script >/dev/null; then
  command=$(printf '%q ' "$tool" --movie "$work/tty.avi" --size 320x240 --seconds 0.6)
  TERM=xterm script -qec "$command >$(printf '%q' "$work/tty-report.txt")" /dev/null >"$work/tty.txt" 2>&1
  status=$?
  tty_out=$(cat -v "$work/tty.txt")
  if [ $status -ne 0 ]; then
    fail "--movie on a terminal exited $status: $tty_out"
  elif ! grep -qE '\^M  +[0-9]+\.[0-9] s / 0\.6 s  [0-9]+ frames  [0-9]+ dropped  [0-9]+\.[0-9] MB\^\[\[K' <<<"$tty_out"; then
    fail "no in-place progress on a terminal: $tty_out"
  elif ! grep -qE '\^Mdone: [0-9]+\.[0-9] s, [0-9]+ frames, [0-9]+ dropped, [0-9]+\.[0-9] MB in .*tty\.avi\^\[\[K\^M$' <<<"$tty_out"; then
    fail "no summary line on a terminal: $tty_out"
  elif [ "$(report_keys "$(cat "$work/tty-report.txt")")" != "$movie_keys" ]; then
    fail "the report changed on a terminal: $(cat "$work/tty-report.txt")"
  else
    pass "on a terminal: progress in place, then the summary"
  fi
else
  echo "skip: no script(1) for the terminal check"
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

# The engine's informational lines show with --verbose only (unless QT_LOGGING_RULES says).
if [ -z "${QT_LOGGING_RULES:-}" ]; then
  quiet_err=$("$tool" --still "$work/logged.bmp" --size 320x240 2>&1 >/dev/null)
  verbose_err=$("$tool" --still "$work/logged.bmp" --size 320x240 --verbose 2>&1 >/dev/null)
  if grep -q "Opened Quorvix Test Pattern" <<<"$verbose_err" && ! grep -q "Opened " <<<"$quiet_err"; then
    pass "the engine's log lines show with --verbose only"
  else
    fail "log lines: without --verbose '$quiet_err', with it '$verbose_err'"
  fi
fi

# A closed terminal or ssh session (SIGHUP) ends a movie as Ctrl-C does: the file is finished
# with its index, every reader sees the frames the report gives, and the tool says it was cut short.
hup=$work/hup.avi
"$tool" --movie "$hup" --size 320x240 --seconds 30 --period-us 100000 --progress >"$work/hup.txt" 2>"$work/hup-progress.txt" &
pid=$!
# Two progress lines: the recording has been running for a second.
for _ in $(seq 100); do [ "$(grep -c ' frames ' "$work/hup-progress.txt")" -ge 2 ] && break; sleep 0.1; done
kill -HUP $pid
wait $pid
status=$?
report=$(cat "$work/hup.txt")
written=$(sed -n 's/^frames written: //p' <<<"$report")
dropped=$(sed -n 's/^frames dropped: //p' <<<"$report")
probed=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$hup")
header=$(ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 "$hup")
if [ $status -eq 0 ] && grep -qx 'interrupted: yes' <<<"$report" && [ -n "$written" ] && [ "$written" -gt 0 ] \
   && [ "$probed" = "$written" ] && [ "$header" = $((written + dropped)) ]; then
  pass "SIGHUP finishes the movie: $written frames reported, read and in the header"
else
  fail "SIGHUP: exit $status, reported '$written' (+'$dropped' dropped), read '$probed', header '$header':"$'\n'"$report"
fi

# --repair: a whole movie is left alone (exit 0); a file that is no AVI is refused and not touched.
out=$("$tool" --repair "$movie" 2>"$work/repair-err.txt")
status=$?
if [ $status -eq 0 ] && grep -q "already whole" <<<"$out" && [ "$(wc -l <<<"$out")" -eq 1 ] \
   && [ ! -s "$work/repair-err.txt" ]; then
  pass "--repair on a whole movie: $out"
else
  fail "--repair on a whole movie exited $status: $out $(cat "$work/repair-err.txt")"
fi
not_avi=$work/not-avi.txt
{ printf 'RIFX'; printf 'not a movie %d\n' $(seq 300); } >"$not_avi"
cp "$not_avi" "$work/not-avi.orig"
out=$("$tool" --repair "$not_avi" 2>&1 >"$work/repair-out.txt")
status=$?
if [ $status -eq 1 ] && cmp -s "$not_avi" "$work/not-avi.orig" && [ "$(wc -l <<<"$out")" -eq 1 ] \
   && grep -q "not-avi.txt" <<<"$out" && [ ! -s "$work/repair-out.txt" ]; then
  pass "--repair on a file that is no AVI: exit 1, untouched: $out"
else
  fail "--repair on a file that is no AVI exited $status: $out"
fi

# Wrong command lines, whatever is wrong: exit code 2, nothing on stdout, one line on stderr,
# and no file. A driver or size this machine does not have counts as wrong too.
check_usage() {
  local out err status
  out=$("$tool" "$@" 2>"$work/usage.txt")
  status=$?
  err=$(cat "$work/usage.txt")
  if [ $status -eq 2 ] && [ -z "$out" ] && [ "$(wc -l <"$work/usage.txt")" -eq 1 ] && grep -q '^quorvix-capture: ' <<<"$err"; then
    pass "exit 2: $* -> ${err#quorvix-capture: }"
  else
    fail "'$*' exited $status, stdout '$out', stderr:"$'\n'"$err"
  fi
}
check_usage
bad=$work/bad
while IFS= read -r line; do
  eval "args=($line)"
  check_usage "${args[@]}"
done <<TABLE
--bogus-option
-x
--list extra
--list --still $bad.jpg
--list --driver abc
--list --quiet
--repair
--repair $bad.avi $bad.txt
--repair $bad.avi --driver 0
--still
--still ''
--still $bad.jpg --quality 101
--still $bad.jpg --format png
--still $bad.jpg --period-us 40000
--still $bad.jpg --size 320x240 --size 640x480
--still $bad.jpg --size 333x222
--movie $bad.avi --size 320by240
--movie $bad.avi --codec h264
--movie $bad.avi --seconds -1
--movie $bad.avi --format bmp
--movie $bad.avi --codec raw --quality 50
--movie $bad.avi --audio-source tone
--movie $bad.avi --progress --quiet
--movie $bad.avi --driver abc
--still $bad.jpg --driver 2
--still $bad.jpg --driver 1000
--movie $bad.avi --driver 1001
--movie $bad.avi --driver 99999
TABLE
leftover=$(find "$work" -maxdepth 1 -name '*bad*')
[ -z "$leftover" ] || fail "a rejected command left files behind: $leftover"

# Work that fails: exit code 1, said once (the engine's own warning does not repeat it).
mkdir -p "$work/folder.jpg"
out=$("$tool" --still "$work/folder.jpg" --size 320x240 2>&1 >/dev/null)
status=$?
if [ $status -eq 1 ] && [ "$(wc -l <<<"$out")" -eq 1 ] && grep -q "folder.jpg" <<<"$out"; then
  pass "exit 1 for a still that cannot be written, said once: $out"
else
  fail "a still to a folder exited $status:"$'\n'"$out"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
