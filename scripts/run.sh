#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Starts the program; without a display it says how to run it instead of failing obscurely.
set -euo pipefail
program="$1"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "quorvix-test-gui needs a display, and none is set (DISPLAY / WAYLAND_DISPLAY)." >&2
  echo "Run it from a desktop session, or under a virtual X server:" >&2
  echo "    xvfb-run -a make run" >&2
  exit 2
fi
exec "$program"
