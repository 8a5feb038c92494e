#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The tool against a faulty camera: the fake V4L2 device of tests/fakev4l2, preloaded, plays a
# camera that loses frames (sequence gaps), sends cut-off and corrupt JPEG frames and short raw
# frames, stalls, offers sizes and rates as ranges, is held by another program, has only the multi-planar interface, and is
# unplugged in the middle of a movie and plugged in again. What reached each file is checked with
# ffprobe, ffmpeg -xerror and ImageMagick, and every frame of an MJPEG movie is compared, byte for
# byte, with what the camera delivered.
#
# Usage: fake_camera.sh QUORVIX-CAPTURE LIBQUORVIX_FAKEV4L2.SO
set -u
tool=${1:?usage: fake_camera.sh QUORVIX-CAPTURE LIBQUORVIX_FAKEV4L2.SO}
fake=${2:?usage: fake_camera.sh QUORVIX-CAPTURE LIBQUORVIX_FAKEV4L2.SO}
failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }
for need in ffprobe ffmpeg identify md5sum; do
  command -v $need >/dev/null || { echo "SKIP: $need is not installed"; exit 77; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/fake-camera.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/dev"
node=$work/dev/video0
export QUORVIX_VIDEO_DEVICE_DIR=$work/dev
# A sanitizer's runtime wants to be loaded first; the fake camera is fine after it.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"

field() { sed -n "s/^$1: //p" <<<"$2"; }

# camera NAME [config lines...]: a fresh camera for the next runs, its frames dumped to dump/NAME.
camera() {
  local name=$1
  shift
  conf=$work/$name.conf
  dump=$work/dump-$name
  rm -rf "$dump"
  mkdir -p "$dump"
  printf 'device=%s\n' "$node" >"$conf"
  printf '%s\n' "$@" >>"$conf"
  touch "$node"
}

# run ARGS...: the tool under the fake camera; stdout in $out, stderr in $err, exit in $status.
run() {
  out=$(QUORVIX_FAKEV4L2=$conf QUORVIX_FAKEV4L2_DUMP=$dump LD_PRELOAD="$fake${LD_PRELOAD:+ $LD_PRELOAD}" \
        "$tool" "$@" 2>"$work/err")
  status=$?
  err=$(cat "$work/err")
}

frames_read() {
  ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1"
}

plays_clean() {
  ffmpeg -nostdin -v error -xerror -i "$1" -f null - >/dev/null 2>"$work/xerror" && [ ! -s "$work/xerror" ]
}

# Every packet of movie $1 is one of the camera's frames, byte for byte, and none of frames $2...
check_packets() {
  local movie=$1 what=$2
  shift 2
  for f in "$dump"/*.bin; do md5sum <"$f" | cut -c1-32; done | sort -u >"$work/delivered.md5"
  for s in "$@"; do md5sum <"$dump/$s.bin" | cut -c1-32; done >"$work/damaged.md5"
  ffmpeg -nostdin -v error -i "$movie" -map 0:v -c copy -f framemd5 - | grep -v '^#' \
    | awk -F', *' '{print $6}' >"$work/packets.md5"
  packets=$(wc -l <"$work/packets.md5")
  foreign=$(grep -cvxFf "$work/delivered.md5" "$work/packets.md5")
  with_damage=$(grep -cxFf "$work/damaged.md5" "$work/packets.md5")
  if [ "$packets" = "$written" ] && [ "$foreign" = 0 ] && [ "$with_damage" = 0 ]; then
    pass "$what: all $packets packets are byte-identical to frames the camera delivered; no damaged frame among them"
  else
    fail "$what: $packets packets of $written written, $foreign not delivered by the camera, $with_damage damaged"
  fi
}

# ---- the camera's own JPEG data, unchanged, and its losses told apart ------------------------
# A frame cut short is found by the check every frame passes; broken data between intact markers
# (corrupt=) only by decoding, which --check-jpeg-data adds.
camera mjpeg 'format=MJPG 640x480 30' 'format=YUYV 640x480 30' 'gap=10:3' 'truncate=20' 'corrupt=25'
run --movie "$work/mjpeg.avi" --driver 0 --seconds 2 --period-us 33333 --check-jpeg-data
written=$(field "frames written" "$out")
if [ $status -eq 0 ] && [ "$(field "frames lost by camera" "$out")" = 3 ] && [ "$(field "frames damaged" "$out")" = 2 ] \
   && [ "$(field "frames as sent by camera" "$out")" = "$written" ]; then
  pass "MJPEG movie: 3 frames lost by the camera and 2 damaged ones reported exactly; all $written frames as the camera sent them"
else
  fail "MJPEG movie report (exit $status): $out $err"
fi
[ "$(frames_read "$work/mjpeg.avi")" = "$written" ] && plays_clean "$work/mjpeg.avi" \
  && pass "MJPEG movie: ffprobe reads the $written frames written; ffmpeg -xerror decodes it cleanly" \
  || fail "MJPEG movie: ffprobe reads $(frames_read "$work/mjpeg.avi") of $written; $(cat "$work/xerror")"
check_packets "$work/mjpeg.avi" "MJPEG movie, --check-jpeg-data" 20 25

# Without the option (the default) a cut-off frame is still never written.
camera mjpeg-default 'format=MJPG 640x480 30' 'truncate=12'
run --movie "$work/mjpeg-default.avi" --driver 0 --seconds 1 --period-us 33333
written=$(field "frames written" "$out")
if [ $status -eq 0 ] && [ "$(field "frames damaged" "$out")" = 1 ] && [ "$(field "frames as sent by camera" "$out")" = "$written" ]; then
  pass "MJPEG movie: a frame cut short is counted as damaged without decoding"
else
  fail "MJPEG movie, default check (exit $status): $out $err"
fi
check_packets "$work/mjpeg-default.avi" "MJPEG movie" 12

# The same frames decoded and encoded again when asked. The corrupt frame passes the check of its
# markers and fails only the decode: left out, its slot empty and counted as dropped and damaged.
run --movie "$work/reencoded.avi" --driver 0 --seconds 1.5 --period-us 33333 --reencode
written=$(field "frames written" "$out")
header=$(ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 "$work/reencoded.avi")
if [ $status -eq 0 ] && [ "$(field "frames as sent by camera" "$out")" = 0 ] && plays_clean "$work/reencoded.avi" \
   && [ "$(field "frames damaged" "$out")" -ge 1 ] && [ "$(frames_read "$work/reencoded.avi")" = "$written" ] \
   && [ "$header" = $((written + $(field "frames dropped" "$out"))) ]; then
  pass "--reencode: no frame kept as sent, the corrupt frame left out and counted; the movie plays"
else
  fail "--reencode (exit $status, header $header): $out $err"
fi

# ---- raw frames cut short, and a gap ---------------------------------------------------------
camera yuyv 'format=YUYV 640x480 30' 'gap=5:2' 'short=15'
run --movie "$work/yuyv.avi" --driver 0 --seconds 1.5 --period-us 33333
if [ $status -eq 0 ] && [ "$(field "frames lost by camera" "$out")" = 2 ] && [ "$(field "frames damaged" "$out")" = 1 ] \
   && plays_clean "$work/yuyv.avi" && [ "$(frames_read "$work/yuyv.avi")" = "$(field "frames written" "$out")" ]; then
  pass "YUYV movie: a short frame counted as damaged and skipped, 2 lost frames counted; the movie plays"
else
  fail "YUYV movie (exit $status): $out $err $(cat "$work/xerror")"
fi

# ---- a stall shorter than the give-up time is ridden out -------------------------------------
camera stall 'format=MJPG 640x480 30' 'stall=10:1200'
run --movie "$work/stall.avi" --driver 0 --seconds 2.5 --period-us 33333
repeated=$(field "frames repeated" "$out")
if [ $status -eq 0 ] && [ "$(field "frames lost by camera" "$out")" = 0 ] && [ "${repeated:-0}" -ge 25 ] && plays_clean "$work/stall.avi"; then
  pass "1.2 s stall: the movie goes on ($repeated frames repeat the last picture), nothing counted as lost"
else
  fail "stall (exit $status): $out $err"
fi

# ---- the program falls behind (stopped for 0.6 s): the driver's gap is ours, not the camera's --
camera behind 'format=MJPG 640x480 30'
QUORVIX_FAKEV4L2=$conf LD_PRELOAD="$fake${LD_PRELOAD:+ $LD_PRELOAD}" \
  "$tool" --movie "$work/behind.avi" --driver 0 --seconds 3 --period-us 33333 >"$work/behind.out" 2>"$work/err" &
pid=$!
sleep 1.2
kill -STOP $pid
sleep 0.6
kill -CONT $pid
wait $pid
status=$?
out=$(cat "$work/behind.out")
missed=$(field "frames missed by program" "$out")
if [ $status -eq 0 ] && [ "$(field "frames lost by camera" "$out")" = 0 ] && [ "${missed:-0}" -ge 5 ] && plays_clean "$work/behind.avi"; then
  pass "program stopped for 0.6 s: $missed frames missed by the program, none blamed on the camera"
else
  fail "program stopped (exit $status): $out $(cat "$work/err")"
fi

# ---- sizes and rates offered as ranges: a size and rate off the common lists, as asked ---------
camera ranged 'format_range=YUYV 16x16-1920x1080/4x4 1-60'
run --formats --driver 0
if [ $status -eq 0 ] && grep -q $'^YUYV\t640x480\t' <<<"$out" && grep -q $'^YUYV\t16x16 to 1920x1080, step 4x4\t1 to 60 fps$' <<<"$out"; then
  pass "--formats: the common sizes of a range, then the range itself"
else
  fail "--formats of a ranged camera (exit $status): $out $err"
fi
run --movie "$work/ranged.avi" --driver 0 --size 400x304 --period-us 83333 --seconds 1
probed=$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 "$work/ranged.avi" 2>/dev/null)
rate=$(field "camera fps" "$out")
if [ $status -eq 0 ] && [ "$probed" = 400,304 ] && awk -v r="$rate" 'BEGIN { exit !(r > 11.76 && r < 12.24) }' && plays_clean "$work/ranged.avi"; then
  pass "a range's 400x304 at 12 fps: ffprobe reads 400x304, the camera ran at $rate fps"
else
  fail "400x304 at 12 fps from a range (exit $status): ffprobe '$probed', $out $err"
fi
run --still "$work/offstep.jpg" --driver 0 --size 400x301
if [ $status -eq 2 ] && grep -q "400x301 is not on the 4-pixel step of 16x16 to 1920x1080" <<<"$err" && [ ! -e "$work/offstep.jpg" ]; then
  pass "--size 400x301, off the range's step: refused, naming the step"
else
  fail "--size 400x301 (exit $status): $err"
fi

# ---- multi-planar only -----------------------------------------------------------------------
camera mplane 'format=NV12 640x480 30' 'multiplanar=1'
run --still "$work/mplane.jpg" --driver 0
spread=$(identify -format '%w %h %[fx:standard_deviation]' "$work/mplane.jpg" 2>/dev/null)
if [ $status -eq 0 ] && awk -v s="$spread" 'BEGIN { split(s, f, " "); exit !(f[1] == 640 && f[2] == 480 && f[3] > 0.05) }'; then
  pass "multi-planar NV12 camera: a 640x480 still that is a picture ($spread)"
else
  fail "multi-planar still (exit $status): $out $err ($spread)"
fi

# ---- another program holds the camera --------------------------------------------------------
camera busy 'format=MJPG 640x480 30' 'busy=1'
run --still "$work/busy.jpg" --driver 0
if [ $status -eq 1 ] && grep -q "in use by another program" <<<"$err" && [ ! -e "$work/busy.jpg" ]; then
  pass "busy camera: exit 1, \"$(head -1 <<<"$err")\", no file"
else
  fail "busy camera (exit $status): $err"
fi

# ---- unplugged mid-movie, then plugged in again ----------------------------------------------
camera unplug 'format=MJPG 640x480 30' 'unplug=45'
run --movie "$work/unplug.avi" --driver 0 --seconds 5 --period-us 33333
written=$(field "frames written" "$out")
elapsed=$(field "elapsed s" "$out")
if [ $status -eq 1 ] && grep -q "disconnected" <<<"$err" && [ ! -e "$node" ] && [ "${written:-0}" -ge 30 ] \
   && [ "$(frames_read "$work/unplug.avi")" = "$written" ] && plays_clean "$work/unplug.avi"; then
  pass "unplugged after frame 45: exit 1 ($(head -1 <<<"$err")); the movie is whole: $written frames, ${elapsed} s of recording"
else
  fail "unplug (exit $status, node $( [ -e "$node" ] && echo present || echo gone)): $out $err $(cat "$work/xerror")"
fi
touch "$node"
run --list
if [ $status -eq 0 ] && grep -qE $'^0\tFake Camera\t' <<<"$out"; then
  run --still "$work/back.jpg" --driver 0
  [ $status -eq 0 ] && [ "$(identify -format '%w' "$work/back.jpg" 2>/dev/null)" = 640 ] \
    && pass "plugged in again: listed again, and a still works" || fail "still after replug (exit $status): $err"
else
  fail "listing after replug (exit $status): $out $err"
fi

# ---- who the camera is, and its settings put back ----------------------------------------------
# udev's links, made here as udev makes them; the camera's settings saved, edited as a test rig's
# file would be, and put back on a fresh camera (each run of the tool is a fresh one): read back
# through the driver by saving them again in the same run.
camera identity 'format=YUYV 640x480 30' 'format=MJPG 640x480 30,15'
mkdir -p "$work/dev/v4l/by-id" "$work/dev/v4l/by-path"
ln -sf ../../video0 "$work/dev/v4l/by-id/usb-Fake_Camera_SN1-video-index0"
ln -sf ../../video0 "$work/dev/v4l/by-path/pci-0000:00:14.0-usb-0:1:1.0-video-index0"
identity=v4l2:by-id/usb-Fake_Camera_SN1-video-index0
run --list
if [ $status -eq 0 ] && grep -qE $'^0\tFake Camera\t.*\t'"$identity"'$' <<<"$out"; then
  pass "--list names the camera by its by-id link"
else
  fail "--list identity: $out $err"
fi
# compact FILE: the file on one line without blanks, for matching its entries.
compact() { tr -d ' \n' <"$1"; }
run --save-camera-settings "$work/defaults.json" --driver 0
if [ $status -eq 0 ] && compact "$work/defaults.json" | grep -q "\"identity\":\"$identity\"" \
   && compact "$work/defaults.json" | grep -q '"name":"Brightness","type":"integer","value":128'; then
  pass "--save-camera-settings writes the camera's identity and values"
else
  fail "--save-camera-settings (exit $status): $out $err $(cat "$work/defaults.json" 2>/dev/null)"
fi
# Exposure listed before the mode that governs it, as a camera lists them: put back after it.
cat >"$work/rig.json" <<JSON
{"format": "quorvix-camera-settings", "version": 1, "identity": "$identity", "camera": "Fake Camera",
 "video": {"pixelFormat": "MJPEG", "fourcc": "MJPG", "width": 640, "height": 480, "frameRate": 15},
 "controls": [
  {"id": 10094850, "name": "Exposure Time, Absolute", "type": "integer", "value": 1000},
  {"id": 9963776, "name": "Brightness", "type": "integer", "value": 200},
  {"id": 9963777, "name": "Contrast", "type": "integer", "value": 999},
  {"id": 9963800, "name": "Power Line Frequency", "type": "menu", "value": 2},
  {"id": 9963999, "name": "Gone Control", "type": "integer", "value": 1},
  {"id": 10094849, "name": "Auto Exposure", "type": "menu", "value": 1}]}
JSON
run --save-camera-settings "$work/applied.json" --camera-settings "$work/rig.json" --driver 0
applied=$(compact "$work/applied.json" 2>/dev/null)
missing=""
for want in '"name":"Brightness","type":"integer","value":200' '"name":"Contrast","type":"integer","value":255' \
            '"name":"PowerLineFrequency","type":"menu","value":2' '"name":"AutoExposure","type":"menu","value":1' \
            '"name":"ExposureTime,Absolute","type":"integer","value":1000' '"pixelFormat":"MJPEG"' '"frameRate":15'; do
  grep -qF "$want" <<<"$applied" || missing="$missing $want"
done
if [ $status -eq 0 ] && [ -z "$missing" ] && grep -q '"Gone Control": the camera has no such control' <<<"$err" \
   && grep -q '"Contrast": 999 is outside what it takes now (0 to 255 in steps of 1); 255 set instead' <<<"$err" \
   && [ "$(grep -c 'camera settings:' <<<"$err")" = 2 ]; then
  pass "--camera-settings: format and values read back from the driver, auto-exposure before exposure; the gone control and the value out of range said, the rest applied"
else
  fail "--camera-settings (exit $status), missing:$missing; $err; $applied"
fi
run --still "$work/rig.jpg" --driver 0 --camera-settings "$work/rig.json"
[ $status -eq 0 ] && [ "$(identify -format '%wx%h' "$work/rig.jpg" 2>/dev/null)" = 640x480 ] \
  && pass "a still with --camera-settings" || fail "still with --camera-settings (exit $status): $err"
sed "s|$identity|v4l2:by-id/usb-Other_Camera_SN2-video-index0|" "$work/rig.json" >"$work/other.json"
run --still "$work/other.jpg" --driver 0 --camera-settings "$work/other.json"
if [ $status -eq 2 ] && grep -q "holds the settings of Fake Camera (v4l2:by-id/usb-Other_Camera_SN2-video-index0), not of driver 0" <<<"$err" \
   && [ ! -e "$work/other.jpg" ]; then
  run --still "$work/other.jpg" --driver 0 --camera-settings "$work/other.json" --force-camera-settings
  [ $status -eq 0 ] && [ -s "$work/other.jpg" ] && pass "another camera's settings: refused, applied with --force-camera-settings" \
    || fail "--force-camera-settings (exit $status): $err"
else
  fail "another camera's settings were not refused (exit $status): $err"
fi

echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
