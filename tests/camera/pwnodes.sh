#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Two PipeWire camera nodes for the PipeWire driver's tests and benchmarks, on a private PipeWire
# daemon with WirePlumber, started from nothing (containers, CI):
#   testcam   the SPA videotestsrc behind an adapter: raw formats at any size, a frame-rate range,
#             and the controls 'live' and 'patternType' (PropInfo/Props)
#   mjpegcam  a GStreamer pipeline publishing 640x480 30 fps JPEG frames
# Unlike pwcamera.sh nothing is made in /dev and no client goes through pw-v4l2, so nothing here
# needs more than the packages.
#
# Usage:
#   pwnodes.sh start              prints the client environment (eval it) on stdout
#   pwnodes.sh stop-node NAME     removes one node and returns once the registry no longer lists it
#   pwnodes.sh start-node NAME    makes it again and returns once it is listed
#   pwnodes.sh env                prints the client environment again
#   pwnodes.sh stop               ends what start started, removes what it made
# NAME is testcam or mjpegcam.
#
# The state (pid files, logs, sockets) lives in $QUORVIX_PWNODES_DIR; start creates a temporary
# folder when it is unset, and says which in the environment it prints, so that the other
# commands find it. While a node is listed, $QUORVIX_PWNODES_DIR/NAME.id and NAME.serial hold its
# global id and object.serial; a node made again gets new ones. Exit 77: this machine cannot run
# the nodes (missing packages and not root); the reason goes to stderr.
#
# What a PipeWire client meets on these nodes (PipeWire 0.3.65, WirePlumber 0.4.13, GStreamer 1.22):
# - Neither node has device.api or a Device object: both are bare Video/Source nodes, with
#   media.role=Camera and node.driver=true. testcam's props show factory.name=videotestsrc but
#   library.name=videoconvert/libspa-videoconvert (the adapter's, not the one asked for).
# - Global ids are reused: a node made again often gets the id the old one had. object.serial
#   is never reused; tell a node that came back from the one that went by its serial.
# - testcam offers one EnumFormat: video/raw, format RGB or UYVY only (no YUY2), size 320x240
#   (1x1 .. 2147483647x2147483647), framerate 25/1 (0/1 .. 2147483647/1). A client that fixates
#   the range to its minimum asks for 0/1 and the source refuses the format: gst pipewiresrc
#   without caps does that and fails not-negotiated. Ask for a rate.
# - testcam's PropInfo: live (Bool, "Configure live mode of the source") and patternType (Int,
#   "The pattern", labels 0 "SMPTE snow", 1 "Snow"); Props { live: true, patternType: 0 }.
# - patternType must be sent as an Int, and pw-cli's JSON cannot do that under its name: the
#   type table says Id, so 'pw-cli set-param ID Props { patternType: 1 }' sends Id 1, and so does
#   the key 65541. The source parses Props with an Int, the parse fails there, and the change is
#   dropped without an error (keys before it in the same object are applied: { live: false,
#   patternType: 1 } sets live only). A hexadecimal key bypasses the table and sends an Int:
#     pw-cli set-param ID Props '{ 0x10005: 1 }'
#   (0x10005 is SPA_PROP_patternType). A client building the pod itself uses SPA_POD_Int.
# - The node caches its params after the first full read and the source never says its Props
#   changed, so by default every later read returns the first value whatever was set. testcam is
#   made with node.cache-params=false so that reads (pw-cli enum-params ID Props, pw-dump) show
#   the source's real state.
# - pw-cli create-node returns at once and prints nothing; with object.linger=true the node stays
#   after pw-cli has gone, owned by the daemon, until 'pw-cli destroy ID' or the daemon ends.
# - mjpegcam offers one EnumFormat: video/mjpg 640x480 30/1, no PropInfo or Props. See
#   start_mjpegcam for the first frame. gst pipewiresrc without caps waits for ever on it.
set -euo pipefail

packages=(pipewire pipewire-bin wireplumber libspa-0.2-modules gstreamer1.0-pipewire
          gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good dbus)
node_names=(testcam mjpegcam)

say() { echo "pwnodes: $*" >&2; }
cannot() {
  say "cannot run here: $*"
  [ "${made_state:-}" = yes ] && rm -rf "$state"
  exit 77
}
die() { say "$*"; exit 1; }

state_dir() {
  [ -n "${QUORVIX_PWNODES_DIR:-}" ] || die "QUORVIX_PWNODES_DIR is not set: eval the output of 'start' first"
  [ -d "$QUORVIX_PWNODES_DIR" ] || die "no state folder $QUORVIX_PWNODES_DIR"
  state=$QUORVIX_PWNODES_DIR
}

# The daemons and every client share these; the runtime folder holds the PipeWire socket.
client_env() {
  cat <<EOF
export QUORVIX_PWNODES_DIR=$(printf %q "$state")
export XDG_RUNTIME_DIR=$(printf %q "$state/run")
export PIPEWIRE_RUNTIME_DIR=$(printf %q "$state/run")
export DBUS_SESSION_BUS_ADDRESS=$(printf %q "unix:path=$state/run/bus")
EOF
}

ensure_packages() {
  local missing=() p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || cannot "missing packages ${missing[*]} and not root to install them"
  say "installing ${missing[*]}"
  # Output to a log: this script's stdout is the environment its caller evaluates.
  if ! { DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" \
         || { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"; }; \
       } >"$state/apt.log" 2>&1; then
    cannot "installing ${missing[*]} failed: $(tail -3 "$state/apt.log")"
  fi
}

# Starts a daemon in the background with its output in a log and its pid in a file. Its output
# must not stay on our stdout or stderr: a test runner waits for those pipes to close.
launch() {
  local name=$1
  shift
  "$@" </dev/null >"$state/$name.log" 2>&1 &
  echo $! >"$state/$name.pid"
}

# A daemon outlives the start command that launched it, so once it ends it waits for init to
# reap it, which some container inits do only every few seconds: an exited one (a zombie) counts
# as gone.
running() { kill -0 "$1" 2>/dev/null && [ "$(sed 's/.*) //; s/ .*//' "/proc/$1/stat" 2>/dev/null)" != Z ]; }
alive() { [ -f "$state/$1.pid" ] && running "$(cat "$state/$1.pid")"; }

# Ends one daemon this script started, TERM then KILL, and waits until it has gone.
end() {
  local name=$1 pid
  [ -f "$state/$name.pid" ] || return 0
  pid=$(cat "$state/$name.pid")
  if running "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do running "$pid" || break; sleep 0.1; done
    if running "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
    for _ in $(seq 50); do running "$pid" || break; sleep 0.1; done
  fi
  rm -f "$state/$name.pid"
}

# wait_for TENTHS COMMAND...: runs COMMAND until it succeeds, at most TENTHS tenths of a second.
wait_for() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

run_client() { env XDG_RUNTIME_DIR="$state/run" PIPEWIRE_RUNTIME_DIR="$state/run" "$@"; }
wireplumber_up() { run_client pw-cli ls Client 2>/dev/null | grep 'application.name = "WirePlumber"' >/dev/null; }
socket_ready() { [ -S "$state/run/pipewire-0" ] && run_client pw-cli info 0 >/dev/null 2>&1; }

write_pipewire_conf() {
  # As pwcamera.sh's: just what a video source and a linked client need, no realtime module, no
  # audio devices, no D-Bus. The dummy driver clocks the graph when no node drives it.
  cat >"$state/pipewire.conf" <<'EOF'
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    support.dbus = false
    link.max-buffers = 16
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    video.convert.* = videoconvert/libspa-videoconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-client-device }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
    { name = libpipewire-module-session-manager }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name = support.node.driver
            node.name = Dummy-Driver
            node.group = pipewire.dummy
            priority.driver = 20000
        }
    }
]
EOF
}

# node_info NAME: prints the node's global id and object.serial, nothing while it is not listed.
node_info() {
  # Reads to the end: a reader that stops early makes pw-cli fail on a closed pipe (pipefail).
  run_client pw-cli ls Node 2>/dev/null | awk -v want="node.name = \"$1\"" '
    /^[[:space:]]*id [0-9]+, type / { if (hit) found = id " " serial; hit = 0; id = $2; sub(/,/, "", id); serial = ""; next }
    /object\.serial = / { serial = $3; gsub(/"/, "", serial) }
    index($0, want) { hit = 1 }
    END { if (hit) found = id " " serial; if (found != "") print found }'
}
node_listed() { [ -n "$(node_info "$1")" ]; }
node_gone() { ! node_listed "$1"; }

# node.cache-params=false: see the notes at the top.
start_testcam() {
  local props
  props='{ factory.name=videotestsrc library.name=videotestsrc/libspa-videotestsrc node.name=testcam node.description="Test Camera" media.class=Video/Source media.role=Camera object.linger=true node.cache-params=false }'
  run_client pw-cli create-node adapter "$props" >"$state/testcam.log" 2>&1 \
    || die "pw-cli create-node failed: $(tail -5 "$state/testcam.log")"
  wait_for 100 node_listed testcam || die "testcam did not appear within 10 s: $(tail -5 "$state/testcam.log")"
}

stop_testcam() {
  local info
  info=$(node_info testcam)
  [ -n "$info" ] || return 0
  run_client pw-cli destroy "${info%% *}" >>"$state/testcam.log" 2>&1 || true
}

# pipewiresink (0.3.65) sizes its buffers after the first frame it is given and cuts every later
# frame to that size: the JPEG of the next picture, a few bytes longer, arrives without its end
# ("Premature end of JPEG file", and GStreamer-CRITICAL gst_buffer_resize_range in the log). So
# the first frame is one of noise, about 200 kB against the bars' 33 kB; it is made before any
# client links and nobody receives it.
start_mjpegcam() {
  local caps=video/x-raw,width=640,height=480,framerate=30/1
  launch mjpegcam env XDG_RUNTIME_DIR="$state/run" PIPEWIRE_RUNTIME_DIR="$state/run" \
    gst-launch-1.0 -q concat name=c ! jpegenc ! pipewiresink mode=provide \
    'stream-properties="p,node.name=mjpegcam,node.description=\"MJPEG Camera\",media.class=Video/Source,media.role=Camera"' \
    videotestsrc is-live=true pattern=snow num-buffers=1 ! "$caps" ! c. \
    videotestsrc is-live=true ! "$caps" ! c.
  wait_for 150 mjpegcam_settled || true
  alive mjpegcam || die "the mjpegcam pipeline ended: $(tail -5 "$state/mjpegcam.log")"
  node_listed mjpegcam || die "mjpegcam did not appear within 15 s: $(tail -5 "$state/mjpegcam.log")"
}

# A pipeline that ended at once (a bad one) need not be waited for.
mjpegcam_settled() { node_listed mjpegcam || ! alive mjpegcam; }
stop_mjpegcam() { end mjpegcam; }

start_node() {
  "start_$1"
  local info
  info=$(node_info "$1")
  echo "${info%% *}" >"$state/$1.id"
  echo "${info##* }" >"$state/$1.serial"
}

stop_node() {
  "stop_$1"
  # The node made again next must not be mistaken for this one still listed.
  wait_for 100 node_gone "$1" || die "$1 is still listed 10 s after it was removed"
  rm -f "$state/$1.id" "$state/$1.serial"
}

check_name() {
  local n
  for n in "${node_names[@]}"; do [ "$1" = "$n" ] && return 0; done
  die "no node '$1': give one of ${node_names[*]}"
}

cmd_start() {
  if [ -z "${QUORVIX_PWNODES_DIR:-}" ]; then
    QUORVIX_PWNODES_DIR=$(mktemp -d /tmp/pwnodes.XXXXXX)
    made_state=yes
  fi
  mkdir -p "$QUORVIX_PWNODES_DIR"
  state=$QUORVIX_PWNODES_DIR
  alive pipewire && die "already started in $state; stop it first"
  mkdir -p "$state/run" "$state/config" "$state/wpstate"
  chmod 700 "$state/run"
  ensure_packages
  for tool in dbus-daemon pipewire wireplumber pw-cli gst-launch-1.0; do
    command -v "$tool" >/dev/null || cannot "no $tool after installing the packages"
  done

  # WirePlumber stops at start-up without a session bus; a private one keeps the user's alone.
  launch dbus env XDG_RUNTIME_DIR="$state/run" dbus-daemon --session --nofork --nopidfile --address="unix:path=$state/run/bus"
  wait_for 50 test -S "$state/run/bus" || { cmd_stop_quietly; die "dbus-daemon did not start: $(cat "$state/dbus.log")"; }

  write_pipewire_conf
  launch pipewire env XDG_RUNTIME_DIR="$state/run" PIPEWIRE_RUNTIME_DIR="$state/run" \
    XDG_CONFIG_HOME="$state/config" pipewire -c "$state/pipewire.conf"
  if ! wait_for 100 socket_ready; then
    cmd_stop_quietly
    die "pipewire did not start: $(tail -5 "$state/pipewire.log")"
  fi
  launch wireplumber env XDG_RUNTIME_DIR="$state/run" PIPEWIRE_RUNTIME_DIR="$state/run" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$state/run/bus" XDG_CONFIG_HOME="$state/config" \
    XDG_STATE_HOME="$state/wpstate" wireplumber
  if ! wait_for 100 wireplumber_up; then
    cmd_stop_quietly
    die "wireplumber did not start: $(tail -5 "$state/wireplumber.log")"
  fi
  local n
  for n in "${node_names[@]}"; do
    if ! (start_node "$n"); then
      cmd_stop_quietly
      exit 1
    fi
  done
  # A caller killed outright (a test runner's timeout) cannot stop what it started: a guard waits
  # for it to go and stops everything then.
  if [ -n "${QUORVIX_PWNODES_OWNER:-}" ]; then
    # Its sleep goes with it when stop ends it, not a second later.
    launch guard sh -c 'trap '\''kill $s 2>/dev/null; exit 0'\'' TERM
      while kill -0 "$1" 2>/dev/null; do sleep 1 & s=$!; wait $s; done; exec "$2" stop' guard \
      "$QUORVIX_PWNODES_OWNER" "$0"
  fi
  say "nodes ${node_names[*]} running; state in $state"
  client_env
}

cmd_start_node() {
  state_dir
  check_name "${1:-}"
  alive pipewire || die "pipewire is not running: start first"
  node_listed "$1" && die "$1 is already listed"
  start_node "$1"
}

cmd_stop_node() {
  state_dir
  check_name "${1:-}"
  alive pipewire || die "pipewire is not running: start first"
  stop_node "$1"
}

cmd_stop_quietly() {
  # Not the guard that is running this very stop.
  [ -f "$state/guard.pid" ] && [ "$(cat "$state/guard.pid")" != "$$" ] && end guard
  rm -f "$state/guard.pid"
  # testcam lingers in the daemon and goes with it.
  end mjpegcam
  end wireplumber
  end pipewire
  end dbus
  rm -f "$state"/*.id "$state"/*.serial
}

cmd_stop() {
  state_dir
  cmd_stop_quietly
  say "stopped; logs stay in $state"
}

command=${1:-}
[ $# -gt 0 ] && shift
case $command in
  start) cmd_start ;;
  stop-node) cmd_stop_node "$@" ;;
  start-node) cmd_start_node "$@" ;;
  env) state_dir; client_env ;;
  stop) cmd_stop ;;
  *) die "usage: $0 start | stop-node NAME | start-node NAME | env | stop  (NAME: ${node_names[*]})" ;;
esac
