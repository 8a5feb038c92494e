#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Faults that must lose nothing, tried against quorvix-capture: targets that are not regular files,
# full disks (tmpfs, and ext2 without fallocate), two writers at once, signals, kill -9 during
# movies and stills followed by the start-up recovery, leftover space, long names and dropped
# frames. Every file is judged by tools we did not write: ffprobe -count_frames, ffmpeg -xerror,
# GStreamer's avidemux, ImageMagick's identify -regard-warnings, and cmp for files that must not
# change.
# Usage: fault_suite.sh /path/to/quorvix-capture
# As root it runs in a private mount namespace (unshare -m) so it can mount tmpfs and ext2 images;
# otherwise the cases that need that are skipped with the reason.
set -u
tool=$(realpath "${1:?usage: fault_suite.sh /path/to/quorvix-capture}")
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(id -u)" -eq 0 ] && [ -z "${QUORVIX_FAULTS_NS:-}" ] && command -v unshare >/dev/null \
   && unshare -m --propagation private true 2>/dev/null; then
  QUORVIX_FAULTS_NS=1 exec unshare -m --propagation private "$0" "$@"
fi

work=$(mktemp -d)
trap 'cd /; for m in $(findmnt -rn -o TARGET | grep "^$work" | sort -r); do umount -l "$m"; done; rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_STATE_HOME=$work/state
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
skip() { echo "skip: $*"; }
have() { command -v "$1" >/dev/null; }

can_mount=0
if [ -n "${QUORVIX_FAULTS_NS:-}" ] && mkdir -p "$work/probe" && mount -t tmpfs -o size=1m tmpfs "$work/probe" 2>/dev/null; then
  umount "$work/probe"
  can_mount=1
else
  skip "mounting tmpfs and ext2 images needs root and unshare -m; the full-disk cases do not run"
fi

# --- what the tools nobody here wrote say about a movie ------------------------------------------
video_read() { ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$1" 2>/dev/null; }
video_header() { ffprobe -v error -select_streams v:0 -show_entries stream=nb_frames -of csv=p=0 "$1" 2>/dev/null; }
# PCM in AVI has no stream duration for ffprobe to give; the packets' durations add up to it.
audio_seconds() {
  ffprobe -v error -select_streams a:0 -show_entries packet=duration_time -of csv=p=0 "$1" 2>/dev/null |
    awk '{ s += $1 } END { printf "%.3f", s }'
}
gst_frames() {
  gst-launch-1.0 -v filesrc location="$1" ! avidemux name=d d.video_0 ! identity silent=false ! fakesink 2>&1 |
    grep -c "last-message = chain"
}
plays() { [ -z "$(ffmpeg -nostdin -v error -xerror -i "$1" -f null - 2>&1)" ]; }
report() { sed -n "s/^$2: //p" <<<"$1"; }
# A movie whose index is whole: every reader sees the same frames, ffmpeg decodes it without
# error, and (when given) the count is the one expected.
check_movie() {
  local file=$1 what=$2 expected=${3:-}
  local read header gst
  read=$(video_read "$file"); header=$(video_header "$file"); gst=$(gst_frames "$file")
  if [ -z "$read" ] || [ "$read" = 0 ]; then fail "$what: ffprobe reads no frames from $file"; return 1; fi
  if ! plays "$file"; then fail "$what: ffmpeg -xerror fails on $file: $(ffmpeg -nostdin -v error -xerror -i "$file" -f null - 2>&1 | head -2)"; return 1; fi
  if [ "$read" != "$gst" ]; then fail "$what: ffprobe reads $read frames, GStreamer $gst"; return 1; fi
  if [ -n "$expected" ] && [ "$read" != "$expected" ]; then fail "$what: $read frames in the file, $expected expected"; return 1; fi
  if [ "$header" -lt "$read" ]; then fail "$what: header says $header frames, $read in the file"; return 1; fi
  return 0
}
make_movie() { "$tool" --movie "$1" --size 320x240 --seconds "${2:-1}" --period-us 100000 "${@:3}" >/dev/null 2>&1; }

cd "$work" || exit 1
make_movie reference.avi 1 --audio || fail "cannot make a reference movie"

# --- 1, 2: targets that are not regular files are refused and left as they were ----------------
kinds="fifo dir"
[ "$(id -u)" -eq 0 ] && kinds="device $kinds" || skip "a device node needs root (mknod)"
if have python3; then kinds="$kinds socket"; else skip "no python3 to make a socket"; fi
for kind in $kinds; do
  for op in still movie; do
    target=$work/node-$kind-$op
    case $kind in
      device) mknod "$target" c 1 7 ;;
      fifo) mkfifo "$target" ;;
      dir) mkdir "$target" ;;
      socket) python3 -c "import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])" "$target" ;;
    esac
    before=$(stat -c '%F %t:%T %i' "$target")
    if [ $op = still ]; then
      err=$(timeout -k 5 20 "$tool" --still "$target" --size 320x240 2>&1 >/dev/null); code=$?
    else
      err=$(timeout -k 5 20 "$tool" --movie "$target" --size 320x240 --seconds 1 --audio 2>&1 >/dev/null); code=$?
    fi
    after=$(stat -c '%F %t:%T %i' "$target" 2>/dev/null)
    if [ $code -eq 1 ] && [ "$before" = "$after" ] && grep -q "$target" <<<"$err"; then
      pass "$op to a $kind: refused ($(grep -o '[^:]*$' <<<"$err" | head -1 | sed 's/^ //')), left untouched"
    else
      fail "$op to a $kind: exit $code, before '$before' after '$after', said: $err"
    fi
  done
done

# --- 3: a full disk never costs the file already at the target ----------------------------------
if [ $can_mount = 1 ]; then
  mkdir -p full && mount -t tmpfs -o size=2m tmpfs full
  cp reference.avi full/old.avi && cp reference.avi full/old-copy && "$tool" --still full/old.jpg --size 320x240 >/dev/null 2>&1
  cp full/old.jpg old.jpg
  dd if=/dev/zero of=full/filler bs=64k 2>/dev/null
  "$tool" --movie full/old.avi --size 320x240 --seconds 2 --audio >/dev/null 2>err.txt; code=$?
  if [ $code -eq 1 ] && cmp -s reference.avi full/old.avi; then
    pass "re-recording on a full disk: exit 1 ($(tail -1 err.txt)), the old movie byte-identical"
  else
    fail "re-recording on a full disk: exit $code, old movie $(cmp reference.avi full/old.avi 2>&1 || true)"
  fi
  "$tool" --still full/old.jpg --size 320x240 --format bmp >/dev/null 2>err.txt; code=$?
  if [ $code -eq 1 ] && cmp -s old.jpg full/old.jpg; then
    pass "a still over an existing one on a full disk: exit 1, the old still byte-identical"
  else
    fail "a still over an existing one on a full disk: exit $code, $(cmp old.jpg full/old.jpg 2>&1 || true)"
  fi
  leftovers=$(find full -name '.*' -newer reference.avi | wc -l)
  [ "$leftovers" = 0 ] && pass "no temporary file left on the full disk" || fail "$leftovers temporary files left on the full disk"
  umount full
fi

# --- 4: one writer per target ---------------------------------------------------------------------
"$tool" --movie same.avi --size 320x240 --seconds 3 --period-us 100000 --audio >first.txt 2>&1 &
first=$!
for _ in $(seq 100); do [ -n "$(ls "$XDG_STATE_HOME"/quorvix/writes 2>/dev/null)" ] && break; sleep 0.05; done
"$tool" --movie same.avi --size 320x240 --seconds 1 >/dev/null 2>second.txt; second=$?
"$tool" --still same.avi --size 320x240 >/dev/null 2>still.txt; still=$?
# Nor may a repair touch the file a live recording is writing.
live_temp=$(compgen -G ".same.avi.*" | head -1)
"$tool" --repair "${live_temp:-missing}" >/dev/null 2>repair.txt; repair=$?
wait $first; first_code=$?
written=$(report "$(cat first.txt)" "frames written")
if [ $second -eq 1 ] && [ $still -eq 1 ] && [ $repair -eq 1 ] && [ $first_code -eq 0 ] && grep -q "being written" second.txt \
   && grep -q "being recorded right now" repair.txt \
   && check_movie same.avi "the first of two recordings" "$written"; then
  pass "a second recording, a still and a repair of a movie being written are refused ($(tail -1 second.txt | sed 's/.*: it/it/')); the first keeps all $written frames"
else
  fail "two writers: first exit $first_code, second exit $second ($(cat second.txt)), still exit $still, repair exit $repair ($(cat repair.txt))"
fi

# --- 5: disk full where there is no fallocate (ext2) ---------------------------------------------
if [ $can_mount = 1 ] && have mkfs.ext2 && losetup -f >/dev/null 2>&1; then
  for codec in mjpeg raw; do
    truncate -s 8M ext2.img && mkfs.ext2 -q -F ext2.img && mkdir -p ext2 && mount -o loop ext2.img ext2
    out=$("$tool" --movie ext2/full.avi --size 640x480 --seconds 60 --period-us 20000 --codec $codec --audio 2>err.txt); code=$?
    written=$(report "$out" "frames written")
    if [ $code -eq 1 ] && grep -q "disk is full" err.txt && check_movie ext2/full.avi "ext2 full, $codec" "$written"; then
      pass "ext2 filled up ($codec): exit 1, indexed, $written frames written = ffprobe = GStreamer"
    else
      fail "ext2 filled up ($codec): exit $code, $(tail -1 err.txt), frames written $written"
    fi
    umount ext2
  done
else
  skip "ext2 disk full: needs root, mkfs.ext2 (e2fsprogs) and loop devices"
fi

# --- 6: SIGINT, SIGTERM and SIGHUP all finish the movie -------------------------------------------
for sig in INT TERM HUP; do
  "$tool" --movie sig-$sig.avi --size 320x240 --seconds 20 --period-us 100000 --audio >out.txt 2>&1 &
  pid=$!
  sleep 1.5
  kill -s $sig $pid
  wait $pid; code=$?
  written=$(report "$(cat out.txt)" "frames written")
  if [ $code -eq 0 ] && grep -q "interrupted: yes" out.txt && check_movie sig-$sig.avi "SIG$sig" "$written"; then
    pass "SIG$sig: the movie is finished and indexed ($written frames)"
  else
    fail "SIG$sig: exit $code, $(tail -3 out.txt)"
  fi
done

# --- 7: kill -9 mid-movie, then the next start repairs it -----------------------------------------
kills=${QUORVIX_FAULT_KILLS:-20}
worst=0
killed_ok=0
for i in $(seq "$kills"); do
  codec=mjpeg; [ $((i % 2)) = 0 ] && codec=raw
  target=kill-$i.avi
  "$tool" --movie "$target" --size 320x240 --seconds 30 --period-us 100000 --codec $codec --audio >/dev/null 2>&1 &
  pid=$!
  # The recording's timeline starts as its file appears; the kill lands 0.2 to 1.4 s after that.
  for _ in $(seq 400); do compgen -G ".$target.*" >/dev/null && break; sleep 0.005; done
  start=$(date +%s%N)
  sleep "$(awk -v r=$RANDOM 'BEGIN { printf "%.3f", 0.2 + 1.2 * r / 32768 }')"
  kill -9 $pid
  stop=$(date +%s%N)
  wait $pid 2>/dev/null
  expected=$(( (stop - start) / 100000000 ))
  note=$("$tool" --list 2>&1 >/dev/null | grep -i "recovered\|interrupted")
  # Saved beside the name it was meant for, and said so.
  saved="kill-$i (recovered).avi"
  if [ ! -f "$saved" ] || [ -e "$target" ] || ! grep -qF "$saved" <<<"$note"; then
    fail "kill -9 #$i ($codec) after ~$expected frames: not recovered as '$saved': $note"
    continue
  fi
  target=$saved
  read=$(video_read "$target"); header=$(video_header "$target")
  video=$(awk -v n="$read" 'BEGIN { print n / 10 }'); audio=$(audio_seconds "$target")
  off=$(( read > expected ? read - expected : expected - read ))
  [ $off -gt $worst ] && worst=$off
  leftover=$(compgen -G ".kill-$i.avi.*" | wc -l)
  if check_movie "$target" "kill -9 #$i ($codec)" && [ "$header" = "$read" ] && [ $off -le 2 ] && [ "$leftover" = 0 ] \
     && awk -v a="${audio:-0}" -v v="$video" 'BEGIN { d = a - v; if (d < 0) d = -d; exit !(d <= 0.1 + 1e-6) }'; then
    killed_ok=$((killed_ok + 1))
  else
    fail "kill -9 #$i ($codec): $read frames (header $header) after ~$expected, audio ${audio}s for ${video}s of video; $note"
  fi
done
[ "$killed_ok" = "$kills" ] && pass "kill -9 at $kills random moments: every movie recovered and whole, at most $worst frame(s) from the kill, sound kept"

# --- 10: kill -9 during stills leaves no temporary file after the next start --------------------
seen=0
for i in $(seq 10); do
  "$tool" --still still-$i.bmp --size 1920x1080 --format bmp >/dev/null 2>&1 &
  pid=$!
  sleep "$(awk -v r=$RANDOM 'BEGIN { printf "%.3f", 0.05 + 0.5 * r / 32768 }')"
  kill -9 $pid 2>/dev/null
  wait $pid 2>/dev/null
  compgen -G ".still-$i.bmp.*" >/dev/null && seen=$((seen + 1))
done
"$tool" --list >/dev/null 2>&1
left=$(compgen -G ".still-*" | wc -l)
bad=0
for f in still-*.bmp; do [ -e "$f" ] && ! identify -regard-warnings "$f" >/dev/null 2>&1 && bad=$((bad + 1)); done
if [ "$left" = 0 ] && [ $bad = 0 ]; then
  pass "kill -9 during 10 stills ($seen mid-write): no temporary file left after the next start, every still whole"
else
  fail "kill -9 during stills: $left temporary files left, $bad broken stills"
fi

# --- 8: a closed movie takes only the space it holds ---------------------------------------------
space_check() {
  local file=$1 where=$2
  local blocks size
  read -r blocks size <<<"$(stat -c '%b %s' "$file")"
  if [ $((blocks * 512)) -le $((size + 4096)) ]; then
    pass "space on $where: $((blocks * 512)) bytes allocated for $size"
  else
    fail "space on $where: $((blocks * 512)) bytes allocated for $size"
  fi
}
make_movie space.avi 0.5 && space_check space.avi "$(findmnt -n -o FSTYPE -T .)"
if [ $can_mount = 1 ] && have mkfs.ext2 && losetup -f >/dev/null 2>&1; then
  truncate -s 32M ext2b.img && mkfs.ext2 -q -F ext2b.img && mkdir -p ext2b && mount -o loop ext2b.img ext2b
  make_movie ext2b/space.avi 0.5 && space_check ext2b/space.avi ext2
  umount ext2b
fi

# --- 9: the longest name the folder takes --------------------------------------------------------
# 83 three-byte characters and "ab.jpg": 255 bytes, the most a Linux file name holds.
long=$(printf '日%.0s' $(seq 83))ab
if "$tool" --still "$long.jpg" --size 320x240 >/dev/null 2>&1 && identify -regard-warnings "$long.jpg" >/dev/null 2>&1 \
   && make_movie "$long.avi" 0.5 && check_movie "$long.avi" "255-byte name"; then
  pass "a still and a movie with a 255-byte UTF-8 name ($(printf %s "$long.jpg" | wc -c) bytes)"
else
  fail "a 255-byte name could not be written"
fi

# --- 13: the header counts written plus dropped frames; the readers see the written ones -------
dir=.; if [ $can_mount = 1 ]; then mkdir -p fast && mount -t tmpfs -o size=1g tmpfs fast && dir=fast; fi
out=$("$tool" --movie $dir/drops.avi --size 640x480 --codec raw --period-us 2000 --seconds 1 2>/dev/null)
written=$(report "$out" "frames written"); dropped=$(report "$out" "frames dropped")
header=$(video_header $dir/drops.avi)
if check_movie $dir/drops.avi "dropped frames" "$written" && [ "$header" = $((written + dropped)) ]; then
  pass "with $dropped frames dropped: header $header = $written written + $dropped dropped; readers see $written"
else
  fail "dropped frames: header $header, written $written, dropped $dropped, read $(video_read $dir/drops.avi)"
fi
rm -f $dir/drops.avi

# Further cases, a file each in cases/, run in this shell with the helpers above.
for cases in "$here"/cases/*.sh; do
  [ -e "$cases" ] || continue
  cd "$work" || exit 1
  # shellcheck source=/dev/null
  . "$cases"
done

if [ $failures -ne 0 ]; then
  echo "$failures fault case(s) failed" >&2
  exit 1
fi
echo "all fault cases passed"
