# SPDX-License-Identifier: LGPL-2.1-or-later
# Ways a recording used to be lost or replaced: the same command run again after a crash, entries
# in the write journal that name a live recording's file, a recording failing over a complete
# movie, a folder moved or removed mid-movie, two writers reaching one file through two paths or
# two state folders, a disk turned read-only by an error, and --repair on files other programs
# wrote whole. Sourced by fault_suite.sh, whose helpers it uses.

# Waits until the recording of `name` in `folder` has its temporary file; echoes that file.
temp_of() {
  local folder=$1 name=$2 found
  for _ in $(seq 400); do
    found=$(compgen -G "$folder/.$name.*.qvxtmp" | head -1)
    [ -n "$found" ] && { echo "$found"; return 0; }
    sleep 0.01
  done
  return 1
}

# --- a crash, then the very same command: every movie is kept -----------------------------------
again=( "$tool" --movie again.avi --size 320x240 --seconds 3 --period-us 100000 --audio )
for round in 1 2; do
  "${again[@]}" >/dev/null 2>"again-$round.txt" &
  pid=$!
  temp_of . again.avi >/dev/null
  sleep 1
  kill -9 $pid
  wait $pid 2>/dev/null
done
out=$("${again[@]}" 2>again-3.txt); code=$?
written=$(report "$out" "frames written")
if [ $code -eq 0 ] && check_movie again.avi "the command after two crashes" "$written" \
   && check_movie "again (recovered).avi" "the first crash's movie" && check_movie "again (recovered 2).avi" "the second crash's movie" \
   && grep -qF "again (recovered).avi" again-2.txt && grep -qF "again (recovered 2).avi" again-3.txt; then
  pass "the same command after two crashes: its movie ($written frames) and both crashed ones, each named on stderr"
else
  fail "the same command after two crashes: exit $code; $(ls again*.avi 2>&1 | tr '\n' ' '); said: $(cat again-2.txt again-3.txt)"
fi

# --- journal entries naming a live recording's file: recovery leaves it alone --------------------
mkdir -p live
"$tool" --movie live/x.avi --size 320x240 --seconds 3 --period-us 100000 --audio >live.txt 2>&1 &
pid=$!
temp=$(temp_of live x.avi)
if [ -n "$temp" ]; then
  abs=$(realpath "$temp"); inode=$(stat -c %i "$temp")
  mkdir -p "$XDG_STATE_HOME/quorvix/writes"
  for kind in still movie; do
    printf '{"kind":"%s","target":"%s","temp":"%s","pid":1,"tempInode":"%s"}' "$kind" "$(realpath live)/x.avi" \
      "$(printf %s "$abs" | base64 -w0)" "$inode" >"$XDG_STATE_HOME/quorvix/writes/$(printf %s "$kind$abs" | sha1sum | cut -c1-40).json"
  done
  "$tool" --list >/dev/null 2>list.txt
fi
wait $pid; code=$?
written=$(report "$(cat live.txt)" "frames written")
if [ -n "$temp" ] && [ $code -eq 0 ] && check_movie live/x.avi "the live recording" "$written" && ! grep -q "x.avi" list.txt; then
  pass "entries naming a live recording's temporary file (still and movie): the recording is untouched and whole ($written frames)"
else
  fail "entries naming a live recording's file: exit $code; $(tail -2 live.txt); the start said: $(cat list.txt)"
fi

# --- a recording that fails over a complete movie keeps it ---------------------------------------
if [ "$can_mount" = 1 ]; then
  for codec in mjpeg raw; do
    mkdir -p partial && mount -t tmpfs -o size=3m tmpfs partial
    cp reference.avi partial/old.avi
    "$tool" --movie partial/old.avi --size 640x480 --seconds 60 --period-us 20000 --codec $codec --audio >/dev/null 2>err.txt; code=$?
    if [ $code -eq 1 ] && cmp -s reference.avi partial/old.avi && check_movie "partial/old (partial).avi" "disk full over a movie ($codec)" \
       && grep -qF "old (partial).avi" err.txt; then
      pass "disk full mid-recording over a complete movie ($codec): exit 1, the old movie byte-identical, the partial one beside it and named"
    else
      fail "disk full mid-recording over a complete movie ($codec): exit $code, $(cmp reference.avi partial/old.avi 2>&1); $(ls partial); said: $(cat err.txt)"
    fi
    umount partial
  done
else
  skip "a disk filling up mid-recording needs root and unshare -m"
fi

# --- the movie stays with its folder ---------------------------------------------------------------
mkdir -p sub
"$tool" --movie sub/out.avi --size 320x240 --seconds 2 --period-us 100000 >moved.txt 2>&1 &
pid=$!
temp_of sub out.avi >/dev/null
sleep 0.8
mv sub moved
wait $pid; code=$?
written=$(report "$(cat moved.txt)" "frames written")
if [ $code -eq 0 ] && check_movie moved/out.avi "a folder moved mid-movie" "$written" && [ -z "$(compgen -G 'moved/.*.qvxtmp')" ]; then
  pass "a folder renamed mid-movie: the whole movie ($written frames) is in it under its name"
else
  fail "a folder renamed mid-movie: exit $code, $(ls -a moved | tr '\n' ' '); said: $(tail -2 moved.txt)"
fi
mkdir -p gone
"$tool" --movie gone/out.avi --size 320x240 --seconds 2 --period-us 100000 >/dev/null 2>gone.txt &
pid=$!
temp_of gone out.avi >/dev/null
sleep 0.8
rm -rf gone
wait $pid; code=$?
if [ $code -eq 1 ] && grep -q "was removed" gone.txt && ! grep -q "kept as" gone.txt; then
  pass "a folder removed mid-movie: exit 1, said so without naming a file that does not exist"
else
  fail "a folder removed mid-movie: exit $code, said: $(cat gone.txt)"
fi

# --- one writer per file through a bind mount and through another state folder -------------------
mkdir -p real view
bound=0
if [ "$can_mount" = 1 ] && mount --bind real view; then bound=1; else skip "a bind mount needs root and unshare -m"; fi
"$tool" --movie real/out.avi --size 320x240 --seconds 2 --period-us 100000 >first.txt 2>&1 &
pid=$!
temp_of real out.avi >/dev/null
second=1; third=1
if [ $bound = 1 ]; then
  XDG_STATE_HOME=$work/state-bind "$tool" --movie view/out.avi --size 320x240 --seconds 1 >/dev/null 2>second.txt; second=$?
fi
XDG_STATE_HOME=$work/state-other "$tool" --movie real/out.avi --size 320x240 --seconds 1 >/dev/null 2>third.txt; third=$?
wait $pid; code=$?
written=$(report "$(cat first.txt)" "frames written")
if [ $code -eq 0 ] && [ $second -eq 1 ] && [ $third -eq 1 ] && grep -q "being written" third.txt \
   && check_movie real/out.avi "the first of two writers through two paths" "$written"; then
  pass "a second writer through $([ $bound = 1 ] && echo "a bind mount and ")another state folder is refused; the first keeps all $written frames"
else
  fail "two writers through two paths: first exit $code, bind mount exit $second ($(cat second.txt 2>/dev/null)), other state exit $third ($(cat third.txt))"
fi
[ $bound = 1 ] && umount view

# --- a disk turned read-only by an error mid-movie: what was synced is recovered -----------------
if [ "$can_mount" = 1 ] && have mkfs.ext4 && have e2fsck && losetup -f >/dev/null 2>&1; then
  truncate -s 64M ro.img && mkfs.ext4 -q -F ro.img && mkdir -p romnt && mount -o loop,errors=remount-ro ro.img romnt
  mkdir -p romnt/state romnt/m
  dev=$(basename "$(findmnt -n -o SOURCE romnt)")
  if [ -w "/sys/fs/ext4/$dev/trigger_fs_error" ]; then
    XDG_STATE_HOME=$work/romnt/state "$tool" --movie romnt/m/out.avi --size 320x240 --seconds 8 --period-us 100000 --audio >/dev/null 2>ro.txt &
    pid=$!
    temp_of romnt/m out.avi >/dev/null
    sleep 3
    echo "quorvix fault suite" >"/sys/fs/ext4/$dev/trigger_fs_error"
    wait $pid; code=$?
    umount romnt
    e2fsck -fy ro.img >/dev/null 2>&1
    mount -o loop ro.img romnt
    XDG_STATE_HOME=$work/romnt/state "$tool" --list >/dev/null 2>ro-next.txt
    frames=$(video_read "romnt/m/out (recovered).avi")
    if [ $code -eq 1 ] && grep -q "kept as \"$work/romnt/m/\." ro.txt && check_movie "romnt/m/out (recovered).avi" "after a read-only remount" \
       && [ "${frames:-0}" -ge 10 ] && grep -qF "out (recovered).avi" ro-next.txt; then
      pass "ext4 turned read-only 3 s into a movie: exit 1 naming where it was kept; after fsck the next start recovered $frames frames"
    else
      fail "ext4 turned read-only mid-movie: exit $code, said: $(cat ro.txt); next start: $(cat ro-next.txt); ${frames:-no} frames"
    fi
  else
    skip "this kernel cannot turn ext4 read-only on demand (no trigger_fs_error)"
  fi
  umount romnt
else
  skip "a read-only remount mid-movie needs root, mkfs.ext4, e2fsck and loop devices"
fi

# --- --repair leaves whole files of other programs byte-identical --------------------------------
made=0
if have ffmpeg; then
  ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v mpeg4 -g 10 foreign-ffmpeg.avi && made=1
fi
if have gst-launch-1.0; then
  gst-launch-1.0 -q videotestsrc num-buffers=50 ! video/x-raw,width=320,height=240 ! jpegenc ! avimux ! \
    filesink location=foreign-gst.avi >/dev/null 2>&1 && made=1
fi
if [ $made = 1 ]; then
  for f in foreign-*.avi; do
    cp "$f" "$f.orig"
    "$tool" --repair "$f" >repair.txt 2>&1; code=$?
    if [ $code -eq 0 ] && cmp -s "$f" "$f.orig" && grep -q "already whole" repair.txt; then
      pass "--repair on $f, written whole by another program: already whole, byte-identical"
    else
      fail "--repair on $f: exit $code, $(cmp "$f" "$f.orig" 2>&1); said: $(cat repair.txt)"
    fi
  done
else
  skip "--repair on other programs' files needs ffmpeg or gst-launch-1.0"
fi
