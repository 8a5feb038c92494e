# SPDX-License-Identifier: LGPL-2.1-or-later
# shellcheck shell=bash
# Helpers shared by the benchmark scripts (sourced, not run). They expect $work, the folder a
# script keeps its files in; measurements go to $work/records as "label round metric value" lines,
# so that a figure can be taken pair by pair: the two runs of one pair ran a few seconds apart,
# under the same load, which is what makes their ratio the honest figure on a shared machine.

# Arithmetic on decimals: calc EXPRESSION [DECIMALS]; test_expr EXPRESSION prints 1 or 0.
calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
test_expr() { awk "BEGIN { print (($1) ? 1 : 0) }"; }
# Value of "Label: value" from /usr/bin/time -v output.
time_field() { sed -n "s/^[[:space:]]*$2: //p" "$1"; }
# Value of "key: value" from a report.
report_field() { sed -n "s/^$2: //p" "$1"; }
cpu_seconds() { calc "$(time_field "$1" 'User time (seconds)') + $(time_field "$1" 'System time (seconds)')" 3; }
peak_kib() { time_field "$1" 'Maximum resident set size (kbytes)'; }
packets() { ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$1"; }
pix_fmt() { ffprobe -v error -select_streams v:0 -show_entries stream=pix_fmt -of csv=p=0 "$1"; }
load() { cut -d' ' -f1 /proc/loadavg; }

# shellcheck disable=SC2154 # $work is the sourcing script's
rec() { echo "$1 $2 $3 $4" >>"$work/records"; }

# "median min max count" of numbers on stdin; "- - - 0" when there are none.
stats() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "- - - 0"; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.3f %.3f %.3f %d\n", m, v[1], v[NR], NR }'
}
# The values of one metric of one label, a line per round.
values() { awk -v l="$1" -v m="$2" '$1 == l && $3 == m { print $4 }' "$work/records"; }
# "median min max count" of a metric over the rounds.
summary() { values "$1" "$2" | stats; }
# "median min max count" of A's metric over B's, taken round by round where both ran.
pair_ratios() {
  awk -v a="$1" -v b="$2" -v m="$3" '$3 == m && $1 == a { x[$2] = $4 } $3 == m && $1 == b { y[$2] = $4 }
    END { for (r in x) if ((r in y) && y[r] > 0) print x[r] / y[r] }' "$work/records" | stats
}
median_of() { summary "$1" "$2" | cut -d' ' -f1; }

# Runs a command under /usr/bin/time -v as run ROUND of LABEL; stdout and stderr go to
# $work/LABEL.out and .err, the time report to .time. Records cpu, peak RSS and the load before
# and after. Fails (returning 1) when the command does.
timed() {
  local label=$1 round=$2
  shift 2
  local before
  before=$(load)
  if ! /usr/bin/time -v -o "$work/$label.time" "$@" >"$work/$label.out" 2>"$work/$label.err"; then
    echo "  $label: failed; its last output:" >&2
    tail -5 "$work/$label.err" >&2
    return 1
  fi
  rec "$label" "$round" cpu "$(cpu_seconds "$work/$label.time")"
  rec "$label" "$round" rss_kib "$(peak_kib "$work/$label.time")"
  rec "$label" "$round" load "$before-$(load)"
}

# After timed(): the frames in $work/LABEL.avi, CPU per frame and file size; prints one line.
movie_figures() {
  local label=$1 round=$2 file=$work/$1.avi
  local frames cpu ms
  frames=$(packets "$file")
  cpu=$(values "$label" cpu | tail -1)
  ms=$(calc "$cpu * 1000 / $frames" 3)
  rec "$label" "$round" frames "$frames"
  rec "$label" "$round" ms "$ms"
  rec "$label" "$round" bytes "$(stat -c %s "$file")"
  printf '  %-22s %2d: %4d frames, CPU %6.2f s, %7.3f ms/frame, peak RSS %6.1f MiB, %6.1f MiB file (%s), load %s\n' \
    "$label" "$round" "$frames" "$cpu" "$ms" "$(calc "$(values "$label" rss_kib | tail -1) / 1024" 1)" \
    "$(calc "$(stat -c %s "$file") / 1048576" 1)" "$(pix_fmt "$file")" "$(values "$label" load | tail -1)"
}
