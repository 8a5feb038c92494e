# SPDX-License-Identifier: LGPL-2.1-or-later
# Limits and signals that must not cost a movie; sourced by fault_suite.sh, in its scratch folder
# and with its helpers.
# shellcheck shell=bash disable=SC2154  # $tool and the helpers come from fault_suite.sh

# --- a file-size limit (ulimit -f) ends the movie with its index, the reason naming the limit ----
# Without SIGXFSZ ignored the tool dies at the limit; without the reservation kept under it, the
# index no longer fits and the file stays a hidden temporary one.
limit_kib=1024
while read -r codec size extra; do
  target=fsize-$codec.avi
  # $extra is zero or more options.
  # shellcheck disable=SC2086
  out=$(ulimit -f $limit_kib; "$tool" --movie "$target" --size "$size" --seconds 20 --period-us 10000 --codec "$codec" $extra 2>err.txt)
  code=$?
  written=$(report "$out" "frames written")
  bytes=$(stat -c %s "$target" 2>/dev/null)
  audio=ok; [ -n "$extra" ] && ! awk -v a="$(audio_seconds "$target")" 'BEGIN { exit !(a > 0) }' && audio=missing
  if [ $code -eq 1 ] && grep -q "file-size limit" err.txt && ! grep -q "disk is full" err.txt && [ "$audio" = ok ] \
     && [ "${bytes:-0}" -le $((limit_kib * 1024)) ] && [ -z "$(compgen -G ".$target.*")" ] \
     && check_movie "$target" "file-size limit, $codec${extra:+ $extra}" "$written"; then
    pass "file-size limit of $limit_kib KiB ($codec${extra:+ $extra}): exit 1 ($(sed 's/.*": //; s/;.*//' err.txt | head -1)), $written frames indexed in $bytes bytes"
  else
    fail "file-size limit of $limit_kib KiB ($codec${extra:+ $extra}): exit $code, ${bytes:-no} file, audio $audio, said: $(head -2 err.txt)"
  fi
done <<'EOF'
mjpeg 640x480 --audio
raw 320x240
EOF

# --- every signal that would end the tool by default finishes the movie as SIGTERM does ---------
# The four recordings run side by side, to keep the case short.
declare -A pids=()
for sig in USR1 USR2 ALRM XCPU; do
  "$tool" --movie end-$sig.avi --size 320x240 --seconds 20 --period-us 100000 --audio >end-$sig.txt 2>&1 &
  pids[$sig]=$!
done
for sig in "${!pids[@]}"; do
  for _ in $(seq 400); do compgen -G ".end-$sig.avi.*" >/dev/null && break; sleep 0.005; done
done
sleep 0.5
for sig in "${!pids[@]}"; do kill -s "$sig" "${pids[$sig]}"; done
for sig in USR1 USR2 ALRM XCPU; do
  wait "${pids[$sig]}"; code=$?
  written=$(report "$(cat end-$sig.txt)" "frames written")
  if [ $code -eq 0 ] && grep -q "interrupted: yes" end-$sig.txt && check_movie end-$sig.avi "SIG$sig" "$written"; then
    pass "SIG$sig: the movie is finished and indexed ($written frames)"
  else
    fail "SIG$sig: exit $code, $(tail -3 end-$sig.txt)"
  fi
done

# --- a signal the tool was started with ignored stays ignored -----------------------------------
(trap '' USR1; exec "$tool" --movie ignored.avi --size 320x240 --seconds 1 --period-us 100000 >out.txt 2>&1) &
pid=$!
sleep 0.5
kill -s USR1 $pid
wait $pid; code=$?
if [ $code -eq 0 ] && ! grep -q "interrupted" out.txt && [ "$(report "$(cat out.txt)" "duration s")" = 1.000 ] \
   && check_movie ignored.avi "ignored SIGUSR1"; then
  pass "SIGUSR1 ignored at start: the movie runs its whole second"
else
  fail "SIGUSR1 ignored at start: exit $code, $(tail -3 out.txt)"
fi
