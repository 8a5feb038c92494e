#!/bin/sh
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs a program on the fake V4L2 camera: with_fake_camera.sh LIBRARY CONFIG PROGRAM [ARGS...].
# The library goes in front of anything already preloaded (a sanitizer build's helpers), and a
# sanitizer's runtime is told not to insist on coming first.
lib=$1
config=$2
shift 2
export QUORVIX_FAKEV4L2="$config"
export LD_PRELOAD="$lib${LD_PRELOAD:+ $LD_PRELOAD}"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
exec "$@"
