# SPDX-License-Identifier: LGPL-2.1-or-later
# Drives the running program's windows with xdotool, as a user would; sourced by the GUI smoke
# test and the screenshot script. The caller defines fail MESSAGE.

# Waits (up to 30 s) for the main window; sets wid and its position X, Y. LOG: the program's
# output, shown when the window does not come.
find_main_window() {
  wid=""
  for _ in $(seq 1 300); do
    wid="$(xdotool search --name '^Quorvix Test GUI$' 2>/dev/null | head -1 || true)"
    [ -n "$wid" ] && break
    sleep 0.1
  done
  [ -n "$wid" ] || fail "the main window did not appear: $(cat "$1" 2>/dev/null)"
  eval "$(xdotool getwindowgeometry --shell "$wid")"
}

# Client-area coordinates of the window's widgets (pixels).
click() { xdotool mousemove $((X + $1)) $((Y + $2)) click 1; sleep 0.4; }
type_into() { click "$1" "$2"; xdotool key ctrl+a; xdotool type --delay 5 "$3"; sleep 0.3; }

# Waits (up to 30 s) until a window with this exact title is shown, or gone.
wait_window() {
  for _ in $(seq 1 300); do
    xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  fail "the window \"$1\" did not appear"
}
wait_gone() {
  for _ in $(seq 1 300); do
    xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 || return 0
    sleep 0.1
  done
  fail "the window \"$1\" did not close"
}
