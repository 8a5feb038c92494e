#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The PipeWire driver through the command-line tool, on pwnodes.sh's two camera nodes: the
# listing, the formats (testcam's frame-rate range read as the common rates inside it, and the
# ranges themselves), a raw movie of distinct frames at the rate asked for, one at a size and rate
# off the common lists, an MJPEG movie whose frames are byte-identical
# to what the node sent (GStreamer, linked to the same node at the same time, receives the same
# buffers), and a node that goes away mid-movie (the file is whole, the signal lost said) and
# comes back. Checked with ffprobe, ffmpeg -xerror and GStreamer.
# With the fake V4L2 camera's library, also a busy V4L2 node that PipeWire offers too: reached
# through PipeWire.
# Usage: pipewire_camera.sh TOOL [LIBQUORVIX_FAKEV4L2.SO]. Exit 77: the machine cannot run the
# nodes (reason on stderr).
set -euo pipefail

tool=$1
fake=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
for t in ffprobe ffmpeg md5sum; do
  command -v "$t" >/dev/null || { echo "SKIP: no $t" >&2; exit 77; }
done
work=$(mktemp -d /tmp/pipewire_camera.XXXXXX)
state=$work/state
started=no
passed=0

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok: $*"; passed=$((passed + 1)); }
cleanup() {
  local rc=$?
  [ "$started" = yes ] && { QUORVIX_PWNODES_DIR=$state "$here/pwnodes.sh" stop 2>/dev/null || true; }
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/nodev" "$state"
base_env=(HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_CACHE_HOME="$work/home/cache"
          XDG_STATE_HOME="$work/home/state" XDG_DATA_HOME="$work/home/data" GST_REGISTRY="$work/gst-registry.bin")
# No V4L2 node: the PipeWire cameras and the test pattern are all there is.
client_env=("${base_env[@]}" XDG_RUNTIME_DIR="$state/run" PIPEWIRE_RUNTIME_DIR="$state/run"
            QUORVIX_VIDEO_DEVICE_DIR="$work/nodev")
nodes() { env "${base_env[@]}" QUORVIX_PWNODES_DIR="$state" QUORVIX_PWNODES_OWNER=$$ "$here/pwnodes.sh" "$@"; }
client() { env "${client_env[@]}" "$@"; }
field() { sed -n "s/^$1: //p" <<<"$2" | head -1; }
plays_clean() { ffmpeg -nostdin -v error -xerror -i "$1" -f null - >/dev/null 2>"$work/xerror" && [ ! -s "$work/xerror" ]; }

set +e
nodes start >"$work/env"
rc=$?
set -e
[ $rc -eq 77 ] && exit 77
[ $rc -eq 0 ] || fail "pwnodes.sh start exited with $rc"
started=yes

# ---- listing: each node once, by its description, known by its node name --------------------
list=$(client "$tool" --list)
index_of() { awk -F'\t' -v n="$1" '$4 == "pipewire" && $5 == n { print $1 }' <<<"$list"; }
testcam=$(index_of testcam)
mjpegcam=$(index_of mjpegcam)
[ -n "$testcam" ] && [ -n "$mjpegcam" ] || fail "--list does not show both nodes: $list"
grep -q $'\tTest Camera\t' <<<"$list" && grep -q $'\tMJPEG Camera\t' <<<"$list" || fail "names are not the nodes' descriptions: $list"
[ "$(grep -c $'\tpipewire\t' <<<"$list")" -eq 2 ] || fail "a node is listed twice: $list"
pass "listing: Test Camera and MJPEG Camera through PipeWire, by node name"

# ---- a system-wide daemon: its socket in /run/pipewire, none in the user's runtime folder -------
# In a mount namespace of its own, on a /run of its own, so the machine's /run is never touched.
if unshare -m true 2>/dev/null; then
  mkdir -p "$work/emptyrun"
  system_list=$(env "${client_env[@]}" XDG_RUNTIME_DIR="$work/emptyrun" env -u PIPEWIRE_RUNTIME_DIR \
    unshare -m sh -c 'mount -t tmpfs quorvix-run /run && mkdir /run/pipewire && mount --bind "$1" /run/pipewire &&
                      exec "$2" --list' sh "$state/run" "$tool")
  [ "$(grep -c $'\tpipewire\t' <<<"$system_list")" -eq 2 ] || fail "the cameras of a daemon in /run/pipewire are not listed: $system_list"
  pass "listing: a daemon whose socket is in /run/pipewire"
else
  echo "skipped: the /run/pipewire listing (no mount namespace here)"
fi

# ---- formats: testcam's range of rates offered as rates to choose ---------------------------
formats=$(client "$tool" --formats --driver "$testcam")
grep -qP '^UYVY\t640x480\t.*\b15\b.*\b30\b' <<<"$formats" || fail "testcam's formats lack UYVY 640x480 at 15 and 30 fps: $formats"
[ "$(client "$tool" --formats --driver "$mjpegcam" | tail -n +2)" = $'MJPEG\t640x480\t30' ] || fail "mjpegcam's formats: $(client "$tool" --formats --driver "$mjpegcam")"
pass "formats: testcam's frame-rate range gives the common rates, mjpegcam its one mode"

# ---- survey: the camera's one mode streamed and measured through PipeWire --------------------------
# (testcam's range of rates gives dozens of modes: its survey would take a minute.)
client "$tool" --survey --driver "$mjpegcam" --seconds-per-mode 1.5 --json "$work/survey.json" >"$work/survey.txt" 2>"$work/err" \
  || fail "--survey of mjpegcam: $(cat "$work/err")"
modes=$(grep -c '^MJPEG 640x480 at 30 fps ' "$work/survey.txt" || true)
# A mode's name is five words ("MJPEG 640x480 at 30 fps"): the measured rate is the seventh field.
rate=$(awk '/^MJPEG / && !/refused/ { print $7 }' "$work/survey.txt")
awk -v r="$rate" 'BEGIN { exit !(r >= 29.1 && r <= 30.9) }' && [ "$modes" = 1 ] \
  || fail "--survey of mjpegcam: $(cat "$work/survey.txt")"
if /usr/bin/python3 -c 'import jsonschema' 2>/dev/null; then
  /usr/bin/python3 - "$here/../../docs/camera-survey.schema.json" "$work/survey.json" <<'PY' || fail "the survey's JSON does not validate"
import json, sys, jsonschema
jsonschema.Draft202012Validator(json.load(open(sys.argv[1]))).validate(json.load(open(sys.argv[2])))
PY
fi
pass "survey: mjpegcam's MJPEG 640x480 at 30 fps measured at $rate fps, the JSON valid"

# ---- raw movie: distinct frames at the rate asked for -----------------------------------------
out=$(client "$tool" --movie "$work/raw.avi" --driver "$testcam" --size 640x480 --period-us 33333 --seconds 4 2>"$work/err") ||
  fail "raw movie failed: $(cat "$work/err")"
written=$(field "frames written" "$out")
rate=$(field "camera fps" "$out")
awk -v r="$rate" 'BEGIN { exit !(r > 29.4 && r < 30.6) }' || fail "measured rate $rate fps is not within 2% of 30: $out"
probed=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$work/raw.avi")
[ "$probed" = "$written" ] || fail "ffprobe reads $probed frames, the tool wrote $written"
plays_clean "$work/raw.avi" || fail "ffmpeg -xerror: $(cat "$work/xerror")"
# The snow corner of the SMPTE pattern changes every frame: repeated pictures would show here.
distinct=$(ffmpeg -nostdin -v error -i "$work/raw.avi" -f framemd5 - | grep -v '^#' | awk -F, '{ print $6 }' | sort -u | wc -l)
[ "$distinct" -ge $((written * 9 / 10)) ] || fail "only $distinct distinct frames of $written"
pass "raw movie: $written frames at $rate fps (asked 30), $distinct distinct, ffprobe and ffmpeg -xerror agree"

# ---- a size and rate off the common lists, inside testcam's ranges ------------------------------
grep -qP '^UYVY\t1x1 to \d+x\d+\t1 to \d+ fps$' <<<"$formats" \
  || fail "testcam's --formats shows no size and rate range: $formats"
out=$(client "$tool" --movie "$work/ranged.avi" --driver "$testcam" --size 400x304 --period-us 83333 --seconds 1.5 2>"$work/err") ||
  fail "400x304 at 12 fps failed: $(cat "$work/err")"
rate=$(field "camera fps" "$out")
probed=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$work/ranged.avi")
[ "$probed" = 400,304 ] || fail "ffprobe reads $probed, not 400x304: $out"
awk -v r="$rate" 'BEGIN { exit !(r > 11.76 && r < 12.24) }' || fail "measured rate $rate fps is not within 2% of 12: $out"
plays_clean "$work/ranged.avi" || fail "ffmpeg -xerror: $(cat "$work/xerror")"
pass "ranges: testcam recorded at 400x304 and 12 fps (measured $rate fps), off its common sizes and rates"

# ---- MJPEG movie: the node's own JPEG frames, unchanged -----------------------------------------
mkdir "$work/gst" "$work/ours"
client gst-launch-1.0 -q pipewiresrc target-object=mjpegcam num-buffers=150 ! image/jpeg,framerate=30/1 ! \
  multifilesink location="$work/gst/%03d.jpg" >"$work/gst.txt" 2>&1 &
gst=$!
sleep 1
out=$(client "$tool" --movie "$work/mjpeg.avi" --driver "$mjpegcam" --period-us 33333 --seconds 2 2>"$work/err") ||
  fail "MJPEG movie failed: $(cat "$work/err")"
wait $gst || fail "GStreamer's copy of the stream failed: $(tail -3 "$work/gst.txt")"
written=$(field "frames written" "$out")
[ "$(field "frames as sent by camera" "$out")" = "$written" ] || fail "not every frame kept as sent: $out"
ffmpeg -nostdin -v error -i "$work/mjpeg.avi" -c copy -f image2 "$work/ours/%03d.jpg"
md5sum "$work"/gst/*.jpg | awk '{ print $1 }' | sort -u >"$work/gst.md5"
md5sum "$work"/ours/*.jpg | awk '{ print $1 }' >"$work/ours.md5"
same=$(grep -c -x -F -f "$work/gst.md5" "$work/ours.md5" || true)
[ "$same" -eq "$written" ] || fail "$same of $written frames byte-identical to frames GStreamer received"
plays_clean "$work/mjpeg.avi" || fail "ffmpeg -xerror: $(cat "$work/xerror")"
pass "MJPEG movie: all $written frames byte-identical to what the node sent"

# ---- the node goes mid-movie, and comes back ---------------------------------------------------
set +e
client "$tool" --movie "$work/lost.avi" --driver "$testcam" --size 640x480 --period-us 33333 --seconds 10 \
  >"$work/lost.out" 2>"$work/lost.err" &
movie=$!
set -e
sleep 3
nodes stop-node testcam
set +e
wait $movie
status=$?
set -e
[ $status -eq 1 ] || fail "a movie whose camera left ended with exit $status: $(cat "$work/lost.err")"
grep -q "the signal was lost" "$work/lost.err" || fail "no signal-lost message: $(cat "$work/lost.err")"
written=$(field "frames written" "$(cat "$work/lost.out")")
[ "$written" -gt 30 ] || fail "only $written frames before the camera left"
plays_clean "$work/lost.avi" || fail "the movie cut by the loss does not play whole: $(cat "$work/xerror")"
nodes start-node testcam
list=$(client "$tool" --list)
again=$(index_of testcam)
[ -n "$again" ] || fail "testcam is not listed after it came back: $list"
client "$tool" --still "$work/again.bmp" --driver "$again" >/dev/null 2>"$work/err" || fail "no still after the return: $(cat "$work/err")"
pass "node gone mid-movie: exit 1, signal lost said, $written frames whole; back: listed, and a still works"

# ---- a busy V4L2 node whose camera PipeWire offers too: reached through PipeWire --------------
# Last: its node stays until the daemon ends (destroying a second live test source makes
# PipeWire 0.3.65 pace testcam's later streams wrongly).
if [ -n "$fake" ]; then
  mkdir -p "$work/dev" && touch "$work/dev/video0"
  printf 'device=%s\nformat=YUYV 640x480 30\nbusy=1\n' "$work/dev/video0" >"$work/busy.conf"
  # A node as PipeWire's V4L2 monitor publishes the camera (the node's path in its object.path), with
  # a test source standing in for the monitor's V4L2 source.
  client pw-cli create-node adapter "{ factory.name=videotestsrc library.name=videotestsrc/libspa-videotestsrc
    node.name=v4l2_input.busy node.description=\"Busy Camera\" media.class=Video/Source media.role=Camera
    device.api=v4l2 object.path=\"v4l2:$work/dev/video0\" object.linger=true }" >"$work/busy.node"
  for _ in $(seq 20); do client pw-cli ls Node | grep -q 'v4l2_input.busy' && break; sleep 0.1; done
  # A sanitizer's runtime wants to be loaded first; the fake camera is fine after it.
  busy_client() { client env QUORVIX_VIDEO_DEVICE_DIR="$work/dev" QUORVIX_FAKEV4L2="$work/busy.conf" \
                    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" \
                    LD_PRELOAD="$fake${LD_PRELOAD:+ $LD_PRELOAD}" "$@"; }
  busy_list=$(busy_client "$tool" --list)
  busy=$(awk -F'\t' '$4 == "v4l2" { print $1 }' <<<"$busy_list")
  [ -n "$busy" ] && ! grep -q 'Busy Camera' <<<"$busy_list" || fail "the camera offered both ways is not listed once, by its node: $busy_list"
  busy_client "$tool" --still "$work/busy.bmp" --driver "$busy" >/dev/null 2>"$work/busy.err" ||
    fail "no still from the busy camera: $(cat "$work/busy.err")"
  grep -q 'in use by another program; reached through PipeWire instead' "$work/busy.err" || fail "the way in is not said: $(cat "$work/busy.err")"
  [ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$work/busy.bmp")" = bmp ] || fail "the still is not a picture"
  pass "busy V4L2 node: listed once, by its node; its still taken through PipeWire, and said"
fi

echo "$passed passed"
