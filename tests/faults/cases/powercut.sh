# SPDX-License-Identifier: LGPL-2.1-or-later
# shellcheck shell=bash
# shellcheck disable=SC2154 # $work, $tool and $can_mount are the suite's
# --- a power cut mid-movie: what had reached the disk is recovered at the next start ------------
# Sourced by fault_suite.sh, in its shell and scratch folder, with its helpers.
# A loop-mounted ext4 image holds only what its filesystem has written out, so a raw copy of the
# image taken while the movie is being recorded is the disk as a power cut leaves it: whatever
# was still in the page cache is gone. The journal of writes lives on the same image, as it does
# on a machine with one disk. The copy is mounted where the original was, since the journal holds
# absolute paths, and the next start must find and recover the movie from there.
# Whether unsynced data reaches the image by itself depends on the kernel's writeback settings;
# they are global, so they are only read here and shown with the result.
powercut_case() {
  local img=$work/powercut.img copy=$work/powercut-copy.img mnt=$work/pc
  local state=$work/pc/state movies=$work/pc/movies
  local rate=25 cut_after=6
  local vm
  vm="vm.dirty_expire_centisecs=$(cat /proc/sys/vm/dirty_expire_centisecs 2>/dev/null)"
  vm="$vm, vm.dirty_writeback_centisecs=$(cat /proc/sys/vm/dirty_writeback_centisecs 2>/dev/null)"

  powercut_cleanup() {
    cd "$work" || return
    mountpoint -q "$mnt" && umount "$mnt"
    # mount -o loop frees its device on umount; a device left behind by a failed step is freed here.
    local dev
    for dev in $(losetup -j "$img" -O NAME -n 2>/dev/null) $(losetup -j "$copy" -O NAME -n 2>/dev/null); do
      losetup -d "$dev"
    done
    rm -f "$img" "$copy"
  }

  mkdir -p "$mnt"
  if ! { truncate -s 300M "$img" && mkfs.ext4 -q -F "$img" && mount -o loop "$img" "$mnt"; }; then
    fail "power cut: cannot make and mount an ext4 image"
    powercut_cleanup
    return
  fi
  mkdir -p "$movies"

  XDG_STATE_HOME=$state "$tool" --movie "$movies/out.avi" --size 640x480 --period-us $((1000000 / rate)) \
    --seconds 12 --audio >powercut-out.txt 2>powercut-err.txt &
  local pid=$!
  for _ in $(seq 1000); do
    compgen -G "$movies/.out.avi.*" >/dev/null && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.01
  done
  if ! compgen -G "$movies/.out.avi.*" >/dev/null; then
    kill -9 $pid 2>/dev/null
    wait $pid 2>/dev/null
    fail "power cut: the recording never began: $(tail -2 powercut-err.txt)"
    powercut_cleanup
    return
  fi
  # The recording's timeline starts as its file appears; the cut is taken from there.
  local start cut
  start=$(date +%s%N)
  sleep $cut_after
  cut=$(date +%s%N)
  cp --sparse=always "$img" "$copy"
  kill -9 $pid 2>/dev/null
  wait $pid 2>/dev/null
  local cut_ms=$(((cut - start) / 1000000))

  if ! { umount "$mnt" && mount -o loop "$copy" "$mnt"; }; then
    fail "power cut: the copy of the disk does not mount at $mnt"
    powercut_cleanup
    return
  fi
  # What the disk held at the cut, before the start-up recovery changes it.
  local held temps entries
  temps=$(find "$movies" -maxdepth 1 -name '.out.avi.*' -printf '%s bytes\n' 2>/dev/null | paste -sd, -)
  entries=$(find "$state/quorvix/writes" -type f -printf '%s bytes\n' 2>/dev/null | paste -sd, -)
  held="a temporary file of ${temps:-none}, journal entries of ${entries:-none}"

  local note
  note=$(XDG_STATE_HOME=$state timeout -k 5 60 "$tool" --list 2>&1 >/dev/null)
  local found=() f
  for f in "$movies/out.avi" "$movies/out (recovered"*").avi"; do
    [ -f "$f" ] && found+=("$f")
  done

  local what
  what="power cut after $(awk -v m=$cut_ms 'BEGIN { printf "%.1f", m / 1000 }') s"
  local least=$(((cut_ms - 2000) * rate / 1000))
  if [ ${#found[@]} != 1 ]; then
    fail "$what: ${#found[@]} recovered movies (${found[*]:-none}); the disk held $held; said: ${note:-nothing} ($vm)"
    powercut_cleanup
    return
  fi
  local movie=${found[0]} frames audio video
  frames=$(video_read "$movie")
  audio=$(audio_seconds "$movie")
  video=$(awk -v n="${frames:-0}" -v r=$rate 'BEGIN { printf "%.3f", n / r }')
  if ! check_movie "$movie" "$what"; then
    fail "$what: the recovered movie is not whole; the disk held $held ($vm)"
  elif [ "${frames:-0}" -lt $least ]; then
    fail "$what: $frames frames recovered, at least $least expected; the disk held $held ($vm)"
  elif ! awk -v a="${audio:-0}" -v v="$video" 'BEGIN { d = a - v; if (d < 0) d = -d; exit !(d <= 0.2 + 1e-6) }'; then
    fail "$what: ${audio}s of sound for ${video}s of video ($vm)"
  elif ! grep -qF "$movie" <<<"$note"; then
    fail "$what: the message does not name \"$movie\": ${note:-nothing} ($vm)"
  else
    pass "$what: \"$(basename "$movie")\" recovered from the disk as it was, $frames frames (at least $least), ${audio}s of sound, named on stderr ($vm)"
  fi
  powercut_cleanup
}

if [ "$can_mount" != 1 ]; then
  skip "power cut: needs root and a private mount namespace to mount an ext4 image"
elif ! have mkfs.ext4; then
  skip "power cut: no mkfs.ext4 (e2fsprogs)"
elif ! losetup -f >/dev/null 2>&1; then
  skip "power cut: no free loop device"
else
  powercut_case
fi
unset -f powercut_case powercut_cleanup
