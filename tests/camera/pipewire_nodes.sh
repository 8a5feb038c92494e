#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The camera nodes of pwnodes.sh, checked with PipeWire's and GStreamer's own tools before the
# PipeWire driver is tested against them: each one streams, testcam offers what a driver has to
# cope with (a frame-rate range, controls) and takes a control change, both go away and come
# back, and stop leaves nothing running.
# Exit 77: the machine cannot run the nodes (reason on stderr).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# identify (ImageMagick) decodes the JPEG frames; pwnodes.sh installs the rest.
command -v identify >/dev/null || { echo "SKIP: no identify (imagemagick) to decode the JPEG frames" >&2; exit 77; }
work=$(mktemp -d /tmp/pipewire_nodes.XXXXXX)
state=$work/state
started=no

fail() { echo "FAIL: $*" >&2; exit 1; }
cleanup() {
  local rc=$?
  if [ "$started" = yes ]; then
    QUORVIX_PWNODES_DIR=$state "$here/pwnodes.sh" stop 2>/dev/null || true
  fi
  if [ $rc -ne 0 ] && [ -d "$state" ]; then
    for log in "$state"/*.log; do [ -f "$log" ] && { echo "--- $log" >&2; tail -5 "$log" >&2; }; done
  fi
  rm -rf "$work"
  exit $rc
}
trap cleanup EXIT

# Everything a client or the nodes write goes below $work; nothing is exported from here, so no
# process left behind can hide among this shell's own children when that is checked.
mkdir -p "$work/home" "$state"
base_env=(HOME="$work/home" XDG_CONFIG_HOME="$work/home/config" XDG_CACHE_HOME="$work/home/cache"
          XDG_STATE_HOME="$work/home/state" XDG_DATA_HOME="$work/home/data" GST_REGISTRY="$work/gst-registry.bin")
client_env=("${base_env[@]}" XDG_RUNTIME_DIR="$state/run" PIPEWIRE_RUNTIME_DIR="$state/run")
nodes() { env "${base_env[@]}" QUORVIX_PWNODES_DIR="$state" QUORVIX_PWNODES_OWNER=$$ "$here/pwnodes.sh" "$@"; }
client() { env "${client_env[@]}" "$@"; }

begin=$(date +%s.%N)
set +e
nodes start >"$work/env"
rc=$?
set -e
[ $rc -eq 77 ] && exit 77
[ $rc -eq 0 ] || fail "pwnodes.sh start exited with $rc"
started=yes
echo "start took $(awk -v a="$begin" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s"
grep -qx "export PIPEWIRE_RUNTIME_DIR=$state/run" "$work/env" || fail "start printed no runtime folder: $(cat "$work/env")"

# grep reads to the end: pw-cli must not find its pipe closed early (pipefail).
listed() { client pw-cli ls Node | grep "node.name = \"$1\"" >/dev/null; }
for n in testcam mjpegcam; do
  listed "$n" || fail "$n is not listed after start"
  [ -s "$state/$n.id" ] && [ -s "$state/$n.serial" ] || fail "no id or serial recorded for $n"
done
id=$(cat "$state/testcam.id")

# testcam, raw: 60 frames of the size and rate asked for. The timestamps are the source's own
# (pipewiresrc takes them from the buffers' header), so their spacing tells the rate without
# timing anything here; the median stays right even when a busy machine drops a frame.
client gst-launch-1.0 -v pipewiresrc target-object=testcam num-buffers=60 ! \
  video/x-raw,format=UYVY,width=640,height=480,framerate=30/1 ! identity silent=false ! fakesink \
  >"$work/testcam.txt" 2>&1 || fail "streaming testcam failed: $(tail -5 "$work/testcam.txt")"
frames=$(grep -c 'chain .*(614400 bytes' "$work/testcam.txt" || true)
[ "$frames" -eq 60 ] || fail "testcam gave $frames frames of 640x480 UYVY, not 60"
median_ms=$(sed -n 's/.*chain .* pts: \([0-9]*\):\([0-9]*\):\([0-9.]*\),.*/\1 \2 \3/p' "$work/testcam.txt" |
  awk '{ t = $1 * 3600 + $2 * 60 + $3; if (NR > 1) print (t - last) * 1000; last = t }' |
  sort -n | awk '{ d[NR] = $1 } END { print d[int((NR + 1) / 2)] }')
awk -v m="$median_ms" 'BEGIN { exit !(m > 30 && m < 37) }' ||
  fail "testcam frames are ${median_ms} ms apart, not about 33 ms (30 fps)"
echo "testcam: 60 frames 640x480 UYVY, median spacing ${median_ms} ms"

# mjpegcam: 60 JPEG frames, each decoded whole by a decoder outside GStreamer.
mkdir "$work/jpeg"
client gst-launch-1.0 -q pipewiresrc target-object=mjpegcam num-buffers=60 ! image/jpeg,width=640,height=480 ! \
  multifilesink location="$work/jpeg/%02d.jpg" >"$work/mjpegcam.txt" 2>&1 ||
  fail "streaming mjpegcam failed: $(tail -5 "$work/mjpegcam.txt")"
[ "$(ls "$work/jpeg" | wc -l)" -eq 60 ] || fail "mjpegcam gave $(ls "$work/jpeg" | wc -l) frames, not 60"
decoded=$(identify -regard-warnings -format '%m %wx%h\n' "$work/jpeg"/*.jpg 2>"$work/identify.txt" | grep -c '^JPEG 640x480$' || true)
[ "$decoded" -eq 60 ] || fail "only $decoded of 60 mjpegcam frames decode as 640x480 JPEG: $(head -3 "$work/identify.txt")"
echo "mjpegcam: 60 JPEG frames decode"

# What a driver reads from testcam: a raw format with a size and a frame-rate range, and its controls.
client pw-dump "$id" >"$work/dump.json"
grep -q '"mediaSubtype": "raw"' "$work/dump.json" || fail "testcam's EnumFormat is not raw video"
grep -q '"size": { "default": .*"min": .*"max": ' "$work/dump.json" || fail "testcam offers no size range"
grep -q '"framerate": { "default": .*"min": .*"max": ' "$work/dump.json" || fail "testcam offers no frame-rate range"
grep -q '"id": "patternType"' "$work/dump.json" || fail "testcam's PropInfo has no patternType"
grep -q '"id": "live"' "$work/dump.json" || fail "testcam's PropInfo has no live"

# patternType goes as an Int, under its number: the name would make it an Id, which the source
# ignores (see pwnodes.sh). Read back live from the source: pwnodes.sh turns the node's parameter
# cache off.
pattern() { client pw-cli enum-params "$id" Props | awk '/patternType/ { getline; print $1, $2 }'; }
[ "$(pattern)" = "Int 0" ] || fail "testcam's patternType starts as '$(pattern)', not Int 0"
client pw-cli set-param "$id" Props '{ 0x10005: 1 }' >/dev/null
[ "$(pattern)" = "Int 1" ] || fail "patternType is '$(pattern)' after setting it to 1"
client pw-dump "$id" | grep '"patternType": 1' >/dev/null || fail "pw-dump does not show patternType 1"
client pw-cli set-param "$id" Props '{ 0x10005: 0 }' >/dev/null
[ "$(pattern)" = "Int 0" ] || fail "patternType is '$(pattern)' after setting it back to 0"
echo "testcam: patternType set to 1 and back"

# Unplugged and back: the node leaves the registry, and returns as a new object that streams.
# pipewiresrc needs caps here: without them it fixates testcam's frame-rate range to its minimum,
# 0/1, which the source refuses (not-negotiated), and it waits for ever on mjpegcam.
declare -A caps=([testcam]=video/x-raw,format=UYVY,width=640,height=480,framerate=30/1 [mjpegcam]=image/jpeg)
for n in testcam mjpegcam; do
  old_serial=$(cat "$state/$n.serial")
  nodes stop-node "$n"
  ! listed "$n" || fail "$n is still listed after stop-node"
  [ ! -e "$state/$n.id" ] || fail "$n's id is still recorded after stop-node"
  nodes start-node "$n"
  listed "$n" || fail "$n is not listed after start-node"
  [ "$(cat "$state/$n.serial")" != "$old_serial" ] || fail "$n came back with its old serial $old_serial"
  client gst-launch-1.0 -q pipewiresrc target-object="$n" num-buffers=10 ! "${caps[$n]}" ! fakesink >"$work/again.txt" 2>&1 ||
    fail "$n does not stream after start-node: $(tail -5 "$work/again.txt")"
done
echo "stop-node and start-node: both nodes back and streaming"

# stop ends every process start made and leaves no socket behind.
pids=$(cat "$state"/*.pid)
nodes stop
started=no
# An exited daemon may wait a while for init to reap it; a zombie has ended.
running() { kill -0 "$1" 2>/dev/null && [ "$(sed 's/.*) //; s/ .*//' "/proc/$1/stat" 2>/dev/null)" != Z ]; }
for pid in $pids; do
  ! running "$pid" || fail "process $pid ($(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null)) still runs after stop"
done
# The folder's name is read from a file, or grep would find it on its own command line.
echo "$state" >"$work/pattern"
left=$(grep -lsF -f "$work/pattern" /proc/[0-9]*/cmdline /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | sort -u | grep -vx "$$" || true)
[ -z "$left" ] || fail "processes still use the state folder after stop: $(for p in $left; do echo "$p: $(tr '\0' ' ' </proc/"$p"/cmdline 2>/dev/null)"; done)"
ls "$state"/*.pid "$state"/*.id "$state"/*.serial >/dev/null 2>&1 && fail "pid or id files left: $(ls "$state")"
sockets=$(find "$state" -type s)
[ -z "$sockets" ] || fail "sockets left after stop: $sockets"
echo "stop: nothing left running"
echo "PASS"
