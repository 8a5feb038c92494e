#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# An emulated V4L2 camera for machines without one (containers, CI): a private PipeWire daemon
# with WirePlumber, a GStreamer test source published as a Video/Source node, and /dev/video0
# for programs run under pw-v4l2 to open. Nothing here needs kernel modules.
#
# Usage:
#   pwcamera.sh start yuyv640|mjpeg1280   prints the client environment (eval it) on stdout
#   pwcamera.sh restart-source            a fresh source for the next streaming client
#   pwcamera.sh env                       prints the client environment again
#   pwcamera.sh stop                      ends what start started, removes what it made
#
# The state (pid files, logs, sockets) lives in $QUORVIX_PWCAMERA_DIR; start creates a temporary
# folder when it is unset, and says which in the environment it prints, so that the other
# commands find it. Exit 77: this machine cannot run the camera (missing packages and not root,
# or mknod refused); the reason goes to stderr.
set -euo pipefail

node_name=quorvix-emulated-camera
node_description="Emulated Camera"
packages=(pipewire pipewire-bin pipewire-v4l2 wireplumber libspa-0.2-modules gstreamer1.0-pipewire
          gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good dbus)

say() { echo "pwcamera: $*" >&2; }
cannot() {
  say "cannot run here: $*"
  [ "${made_state:-}" = yes ] && rm -rf "$state"
  exit 77
}
die() { say "$*"; exit 1; }

state_dir() {
  [ -n "${QUORVIX_PWCAMERA_DIR:-}" ] || die "QUORVIX_PWCAMERA_DIR is not set: eval the output of 'start' first"
  [ -d "$QUORVIX_PWCAMERA_DIR" ] || die "no state folder $QUORVIX_PWCAMERA_DIR"
  state=$QUORVIX_PWCAMERA_DIR
}

# The daemons and every client share these; the runtime folder holds the PipeWire socket.
client_env() {
  cat <<EOF
export QUORVIX_PWCAMERA_DIR=$(printf %q "$state")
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

alive() { [ -f "$state/$1.pid" ] && kill -0 "$(cat "$state/$1.pid")" 2>/dev/null; }

# Ends one daemon this script started, TERM then KILL, and waits until it has gone.
end() {
  local name=$1 pid
  [ -f "$state/$name.pid" ] || return 0
  pid=$(cat "$state/$name.pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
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
node_visible() { run_client pw-cli ls Node 2>/dev/null | grep -q "node.name = \"$node_name\""; }
node_gone() { ! node_visible; }
wireplumber_up() { run_client pw-cli ls Client 2>/dev/null | grep -q 'application.name = "WirePlumber"'; }
# A source that ended at once (a bad pipeline) need not be waited for.
source_up() { node_visible || ! alive source; }
socket_ready() { [ -S "$state/run/pipewire-0" ] && run_client pw-cli info 0 >/dev/null 2>&1; }

write_pipewire_conf() {
  # Just what a video source and a linked client need: no realtime module, no audio devices, no
  # D-Bus (the daemon would otherwise want a session bus of its own). The dummy driver clocks the
  # graph when no device does.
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

start_source() {
  local format caps
  format=$(cat "$state/format")
  case $format in
    yuyv640)
      caps=("video/x-raw,format=YUY2,width=640,height=480,framerate=30/1") ;;
    mjpeg1280)
      caps=("video/x-raw,width=1280,height=720,framerate=30/1" ! jpegenc ! "image/jpeg,width=1280,height=720,framerate=30/1") ;;
  esac
  # The bars move sideways a few pixels a frame: a still bar chart looks the same live or
  # frozen, and a frozen picture must show in any comparison of two frames.
  launch source env XDG_RUNTIME_DIR="$state/run" PIPEWIRE_RUNTIME_DIR="$state/run" \
    gst-launch-1.0 -q videotestsrc is-live=true horizontal-speed=4 ! \
    "${caps[@]}" ! pipewiresink mode=provide \
    "stream-properties=\"props,media.class=Video/Source,node.name=$node_name,node.description=\\\"$node_description\\\"\""
  if ! wait_for 150 source_up || ! alive source; then
    alive source || die "the GStreamer source ended: $(tail -5 "$state/source.log")"
    die "the camera node did not appear within 15 s: $(tail -5 "$state/source.log")"
  fi
}

stop_source() {
  end source
  # The next source must not be mistaken for the old one still listed.
  wait_for 100 node_gone || say "the old camera node is still listed"
}

cmd_start() {
  local format=${1:-}
  case $format in
    yuyv640 | mjpeg1280) ;;
    *) die "start: give the format, yuyv640 or mjpeg1280" ;;
  esac
  if [ -z "${QUORVIX_PWCAMERA_DIR:-}" ]; then
    QUORVIX_PWCAMERA_DIR=$(mktemp -d /tmp/pwcamera.XXXXXX)
    made_state=yes
  fi
  mkdir -p "$QUORVIX_PWCAMERA_DIR"
  state=$QUORVIX_PWCAMERA_DIR
  alive pipewire && die "already started in $state; stop it first"
  mkdir -p "$state/run" "$state/config" "$state/wpstate"
  chmod 700 "$state/run"
  ensure_packages
  for tool in dbus-daemon pipewire wireplumber pw-cli gst-launch-1.0 pw-v4l2; do
    command -v "$tool" >/dev/null || cannot "no $tool after installing the packages"
  done
  echo "$format" >"$state/format"

  # /dev/video0 first: if it cannot be made, nothing else needs starting. A node that is already
  # there is someone else's and is never removed.
  if [ ! -e /dev/video0 ]; then
    mknod -m 666 /dev/video0 c 81 0 2>"$state/mknod.log" || cannot "mknod /dev/video0 failed: $(cat "$state/mknod.log")"
    touch "$state/made-dev-video0"
  fi

  # WirePlumber stops at start-up without a session bus; a private one keeps the user's alone.
  launch dbus dbus-daemon --session --nofork --nopidfile --address="unix:path=$state/run/bus"
  wait_for 50 test -S "$state/run/bus" || { cmd_stop_quietly; die "dbus-daemon did not start: $(cat "$state/dbus.log")"; }

  write_pipewire_conf
  launch pipewire env XDG_RUNTIME_DIR="$state/run" PIPEWIRE_RUNTIME_DIR="$state/run" \
    XDG_CONFIG_HOME="$state/config" pipewire -c "$state/pipewire.conf"
  if ! wait_for 100 socket_ready; then
    cmd_stop_quietly
    die "pipewire did not start: $(tail -5 "$state/pipewire.log")"
  fi
  # WirePlumber links a client's stream to the camera; its state (remembered defaults) stays here.
  launch wireplumber env XDG_RUNTIME_DIR="$state/run" PIPEWIRE_RUNTIME_DIR="$state/run" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$state/run/bus" XDG_CONFIG_HOME="$state/config" \
    XDG_STATE_HOME="$state/wpstate" wireplumber
  if ! wait_for 100 wireplumber_up; then
    cmd_stop_quietly
    die "wireplumber did not start: $(tail -5 "$state/wireplumber.log")"
  fi
  if ! (start_source); then
    cmd_stop_quietly
    exit 1
  fi
  # A caller killed outright (a test runner's timeout) cannot stop what it started: a guard waits
  # for it to go and stops everything then.
  if [ -n "${QUORVIX_PWCAMERA_OWNER:-}" ]; then
    launch guard sh -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; exec "$2" stop' guard \
      "$QUORVIX_PWCAMERA_OWNER" "$0"
  fi
  say "camera $format running as $node_name; state in $state"
  client_env
}

cmd_restart_source() {
  state_dir
  alive pipewire || die "pipewire is not running: start first"
  stop_source
  start_source
}

cmd_stop_quietly() {
  # Not the guard that is running this very stop.
  [ -f "$state/guard.pid" ] && [ "$(cat "$state/guard.pid")" != "$$" ] && end guard
  rm -f "$state/guard.pid"
  end source
  end wireplumber
  end pipewire
  end dbus
  if [ -f "$state/made-dev-video0" ]; then
    rm -f /dev/video0
    rm -f "$state/made-dev-video0"
  fi
}

cmd_stop() {
  state_dir
  cmd_stop_quietly
  say "stopped; logs stay in $state"
}

command=${1:-}
[ $# -gt 0 ] && shift
case $command in
  start) cmd_start "$@" ;;
  restart-source) cmd_restart_source ;;
  env) state_dir; client_env ;;
  stop) cmd_stop ;;
  *) die "usage: $0 start yuyv640|mjpeg1280 | restart-source | env | stop" ;;
esac
