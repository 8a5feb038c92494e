#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The program against a V4L2 camera, with no camera and no kernel module: pwcamera.sh emulates
# one in user space (PipeWire), once as a YUYV 640x480 and once as an MJPEG 1280x720 camera, and
# every run of the tool or the program goes through pw-v4l2. Checks, for each: the listing, a
# still, a still at the camera's size and the refusal of a size it does not offer, a 3 s movie
# at 30 fps checked by ffprobe and against the tool's own report, and the program previewing the
# camera under a virtual X server.
#
# The emulation serves one streaming client per start of its source, so the source is started
# anew before each run that streams.
#
# Usage: camera_emulated.sh /path/to/quorvix-capture /path/to/quorvix-test-gui
# Exit 77 (skipped) where this machine cannot emulate a camera, with the reason printed.
set -u
tool=${1:?usage: camera_emulated.sh QUORVIX-CAPTURE QUORVIX-TEST-GUI}
gui=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
pwcamera=$here/pwcamera.sh
failures=0
passes=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }
skip_all() { echo "SKIP: $*"; exit 77; }

# ---- the checks, for one camera --------------------------------------------------------------

restart_source() {
  "$pwcamera" restart-source 2>>"$work/pwcamera.log" || { fail "restarting the emulated source: $(tail -3 "$work/pwcamera.log")"; return 1; }
}

field() { sed -n "s/^$1: //p" <<<"$2"; }

check_list() {
  local out status
  out=$(pw-v4l2 "$tool" --list 2>"$work/list.err")
  status=$?
  local first second
  first=$(sed -n 2p <<<"$out")
  second=$(sed -n 3p <<<"$out")
  if [ $status -eq 0 ] && grep -qE $'^0\tEmulated Camera\t[^\t]*\tv4l2\t/dev/video0\t[^\t]+$' <<<"$first" \
     && grep -qE $'^1\tQuorvix Test Pattern\t[^\t]*\ttest-pattern\t' <<<"$second"; then
    pass "$label --list: the camera first, the test pattern after it: $(tr '\t' ' ' <<<"$first")"
  else
    fail "$label --list exited $status:"$'\n'"$out"$'\n'"$(cat "$work/list.err")"
  fi
}

# check_still FILE WHAT [tool options]: writes a still of driver 0 and checks it is a real
# picture of the camera's size; the tool's stdout goes to FILE.report.
check_still() {
  local file=$1 what=$2
  shift 2
  restart_source || return
  local status
  pw-v4l2 "$tool" --still "$file" --driver 0 "$@" >"$file.report" 2>"$file.err"
  status=$?
  if [ $status -ne 0 ]; then
    fail "$label $what: exit $status: $(cat "$file.err")"
    return
  fi
  local info deviation reported
  info=$(identify -regard-warnings -format '%m %wx%h' "$file" 2>&1)
  # Standard deviation of the grey levels, 0..1: a flat colour (an empty or black frame) is 0.
  deviation=$(convert "$file" -colorspace Gray -format '%[fx:standard_deviation]' info: 2>&1)
  reported=$(field size "$(cat "$file.report")")
  if [ "$info" != "JPEG ${width}x${height}" ]; then
    fail "$label $what: identify says '$info', expected JPEG ${width}x${height}"
  elif [ "$reported" != "${width}x${height}" ]; then
    fail "$label $what: the tool reports size '$reported'"
  elif ! awk -v d="$deviation" 'BEGIN { exit !(d > 0.05) }'; then
    fail "$label $what: the picture is flat (grey level deviation $deviation)"
  else
    pass "$label $what: $info, grey level deviation $deviation"
  fi
}

check_unoffered_size() {
  restart_source || return
  local file=$work/$format-unoffered.jpg out err status
  out=$(pw-v4l2 "$tool" --still "$file" --driver 0 --size 320x240 2>"$work/unoffered.err")
  status=$?
  err=$(cat "$work/unoffered.err")
  if [ $status -eq 2 ] && [ -z "$out" ] && [ ! -e "$file" ] && grep -q "${width}x${height}" <<<"$err"; then
    pass "$label --size 320x240, not offered: exit 2: $err"
  else
    fail "$label --size 320x240, not offered: exit $status, file $( [ -e "$file" ] && echo written || echo none), stdout '$out', stderr '$err'"
  fi
}

check_movie() {
  restart_source || return
  local movie=$work/$format-movie.avi report status
  report=$(pw-v4l2 "$tool" --movie "$movie" --driver 0 --seconds 3 --period-us 33333 2>"$work/movie.err")
  status=$?
  sed "s/^/  $label movie report: /" <<<"$report"
  if [ $status -ne 0 ]; then
    fail "$label movie: exit $status: $(cat "$work/movie.err")"
    return
  fi
  local errors
  errors=$(ffmpeg -nostdin -v error -xerror -i "$movie" -f null - 2>&1)
  status=$?
  if [ $status -eq 0 ] && [ -z "$errors" ]; then pass "$label movie decodes without errors"; else fail "$label movie decode (exit $status): $errors"; fi

  local probe read header rate codec probed_size
  probe=$(ffprobe -v error -count_frames -select_streams v:0 \
            -show_entries stream=nb_read_frames,nb_frames,r_frame_rate,codec_name,width,height -of default=nw=1 "$movie")
  read=$(sed -n 's/^nb_read_frames=//p' <<<"$probe")
  header=$(sed -n 's/^nb_frames=//p' <<<"$probe")
  rate=$(sed -n 's/^r_frame_rate=//p' <<<"$probe")
  codec=$(sed -n 's/^codec_name=//p' <<<"$probe")
  probed_size=$(sed -n 's/^width=//p' <<<"$probe")x$(sed -n 's/^height=//p' <<<"$probe")

  # 3 s at 33333 us is 90 frames; a slow machine drops some, so 60 % is the floor.
  if [ -n "$read" ] && [ "$read" -ge 54 ] && [ "$read" -le 95 ]; then
    pass "$label movie holds $read frames of 90 (3 s at 30 fps)"
  else
    fail "$label movie holds '$read' frames, expected 54 to 95 (3 s at 30 fps)"
  fi
  if [ "$rate" = 1000000/33333 ]; then pass "$label movie frame rate $rate"; else fail "$label movie frame rate '$rate', expected 1000000/33333"; fi

  local written dropped
  written=$(field 'frames written' "$report")
  dropped=$(field 'frames dropped' "$report")
  if [ "$(field size "$report")" = "${width}x${height}" ] && [ "$probed_size" = "${width}x${height}" ] \
     && [ "$(field codec "$report")" = "$codec" ] && [ "$(field 'period us' "$report")" = 33333 ] \
     && [ -n "$written" ] && [ "$written" = "$read" ] && [ "$header" = $((written + dropped)) ] \
     && [ "$(field 'output bytes' "$report")" = "$(stat -c %s "$movie")" ] \
     && awk -v d="$(field 'duration s' "$report")" -v n="$header" 'BEGIN { x = d - n * 0.033333; exit !(d != "" && x < 0.002 && x > -0.002) }'; then
    pass "$label movie report agrees with ffprobe: ${width}x${height} $codec, $written written + $dropped dropped = $header in the index, $(field 'duration s' "$report") s"
  else
    fail "$label movie report vs ffprobe: reported size '$(field size "$report")' codec '$(field codec "$report")' written '$written' dropped '$dropped' duration '$(field 'duration s' "$report")' bytes '$(field 'output bytes' "$report")'; ffprobe $probed_size $codec read $read index $header bytes $(stat -c %s "$movie")"
  fi

  # The source moves every frame, so nearly every frame of a live movie differs from the one
  # before; a frozen or stale picture repeated leaves only the first few, which the encoder's
  # start-up varies. mpdecimate keeps a frame only where it differs visibly from the last kept.
  local changing
  changing=$(ffmpeg -nostdin -v error -i "$movie" -vf mpdecimate -f framemd5 - 2>/dev/null | grep -vc '^#')
  if [ -n "$read" ] && [ "$changing" -ge 10 ] && [ $((changing * 3)) -ge "$read" ]; then
    pass "$label movie is live: $changing of $read frames differ from the one before"
  else
    fail "$label movie looks frozen: only $changing of '$read' frames differ from the one before"
  fi
}

# The program under Xvfb: connect driver 0 (the camera; the list preselects the first driver),
# preview, and look at the video area in two screenshots a second apart.
check_gui() {
  restart_source || return
  xvfb-run -a -s "-screen 0 1024x768x24" "$0" --gui-part "$gui" "$work" "$format" "$label" >"$work/gui.out" 2>&1
  local status=$?
  grep -E '^(ok|FAIL): ' "$work/gui.out"
  if grep -q '^ok: ' "$work/gui.out" && [ $status -eq 0 ]; then
    passes=$((passes + 1))
  elif grep -q '^FAIL: ' "$work/gui.out"; then
    failures=$((failures + 1))
  else
    fail "$label gui: the GUI check ended (exit $status) without a verdict: $(tail -5 "$work/gui.out")"
  fi
}

gui_part() {
  local program=$1 dir=$2 format=$3 label=$4 log=$2/$3-gui-program.log
  fail() { echo "FAIL: $label gui: $*"; [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null; exit 1; }
  unset QT_QPA_PLATFORM
  pw-v4l2 "$program" >"$log" 2>&1 &
  pid=$!
  trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null' EXIT
  # shellcheck source=scripts/gui_driver.sh
  . "$here/../../scripts/gui_driver.sh"
  find_main_window "$log"
  click 374 18                  # "&Connect Source"
  wait_window "Select Video Capture Device"
  sleep 0.3
  xdotool key Return            # the first driver: the camera
  wait_gone "Select Video Capture Device"
  sleep 1
  click 526 80                  # "Preview"
  xdotool mousemove 0 0         # no hover highlight in the pictures
  sleep 2
  import -window root "$dir/$format-gui-1.png"
  sleep 1
  import -window root "$dir/$format-gui-2.png"
  kill -0 "$pid" 2>/dev/null || fail "the program ended: $(tail -5 "$log")"
  # The middle of the control's video area (client 12,10 273x251, the toolbar on top), clear of
  # any border or letterbox bands.
  local crop=200x130+$((X + 48))+$((Y + 90)) i deviation
  for i in 1 2; do
    convert "$dir/$format-gui-$i.png" -crop "$crop" +repage "$dir/$format-preview-$i.png"
  done
  deviation=$(convert "$dir/$format-preview-1.png" -colorspace Gray -format '%[fx:standard_deviation]' info:)
  awk -v d="$deviation" 'BEGIN { exit !(d > 0.05) }' \
    || fail "the video area is flat (grey level deviation $deviation): no picture from the camera"
  local changed
  changed=$(compare -metric AE -fuzz 5% "$dir/$format-preview-1.png" "$dir/$format-preview-2.png" null: 2>&1)
  [ "${changed%%.*}" -gt 100 ] 2>/dev/null \
    || fail "the video area did not change in a second ($changed pixels differ): the preview is frozen"
  echo "ok: $label gui previews the camera: grey level deviation $deviation, $changed pixels changed in a second"
}

# Run again by xvfb-run, for the part that needs the display.
if [ "$1" = --gui-part ]; then
  gui_part "$2" "$3" "$4" "$5"
  exit 0
fi

[ -n "$gui" ] || { echo "usage: camera_emulated.sh QUORVIX-CAPTURE QUORVIX-TEST-GUI" >&2; exit 2; }

# ---- can this machine do it ------------------------------------------------------------------

[ "$(id -u)" -eq 0 ] || skip_all "needs root, to make /dev/video0 (mknod) and install the PipeWire packages"

# A node whose open fails with "No such device" has no driver behind it (a leftover of an
# emulation): harmless to use. Anything else under /dev/video* may be someone's camera.
for node in /dev/video*; do
  [ -e "$node" ] || continue
  if [ "$node" != /dev/video0 ]; then
    skip_all "$node exists: a real camera would be listed with the emulated one, and is not to be disturbed"
  fi
  if [ ! -c "$node" ] || [ "$(stat -c '%t:%T' "$node")" != 51:0 ]; then
    skip_all "/dev/video0 exists and is not the V4L2 node 81:0: not ours to use"
  fi
  if opened=$( (: <"$node") 2>&1); then
    skip_all "/dev/video0 opens: a real camera, not to be disturbed"
  elif ! grep -q "No such device" <<<"$opened"; then
    skip_all "/dev/video0 exists and cannot be checked ($opened): not disturbed"
  fi
done

[ -n "${QUORVIX_CAMERA_EMULATED_SKIP:-}" ] && skip_all "$QUORVIX_CAMERA_EMULATED_SKIP"

for command in ffmpeg ffprobe identify compare convert xvfb-run xdotool import; do
  command -v "$command" >/dev/null || skip_all "no $command (scripts/install-deps.sh installs it)"
done

work=$(mktemp -d /tmp/camera-emulated.XXXXXX)
export QUORVIX_PWCAMERA_DIR=$work/pw
# Should this script be killed outright, the camera stops itself once it has gone.
export QUORVIX_PWCAMERA_OWNER=$$
camera_started=no
cleanup() {
  [ "$camera_started" = yes ] && "$pwcamera" stop 2>/dev/null
  if [ "$failures" -eq 0 ]; then rm -rf "$work"; else echo "files kept for a look: $work"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The program must look for devices in /dev: pw-v4l2 only takes over opens of /dev/videoN.
unset QUORVIX_VIDEO_DEVICE_DIR
started_at=$(date +%s)

# ---- each camera ------------------------------------------------------------------------------

for format in yuyv640 mjpeg1280; do
  case $format in
    yuyv640) width=640 height=480 label="YUYV 640x480" ;;
    mjpeg1280) width=1280 height=720 label="MJPEG 1280x720" ;;
  esac
  if env_text=$("$pwcamera" start "$format" 2>"$work/pwcamera.log"); then
    camera_started=yes
    eval "$env_text"
    echo "camera: $format emulated ($(tail -1 "$work/pwcamera.log"))"
  else
    status=$?
    cat "$work/pwcamera.log"
    [ $status -eq 77 ] && skip_all "the emulated camera cannot run here: $(tail -1 "$work/pwcamera.log")"
    fail "$label: the emulated camera did not start (exit $status)"
    continue
  fi

  check_list
  check_still "$work/$format-still.jpg" "still"
  check_still "$work/$format-sized.jpg" "still --size ${width}x${height}" --size "${width}x${height}"
  check_unoffered_size
  check_movie
  echo "skip: $label source controls: quorvix-capture has no option that reads or sets them"
  check_gui

  "$pwcamera" stop 2>>"$work/pwcamera.log"
  camera_started=no
done

echo "camera_emulated: $(($(date +%s) - started_at)) s"
echo "$passes passed, $failures failed"
[ "$failures" -eq 0 ]
