#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# quorvix-capture --survey against cameras whose faults are known: the fake V4L2 camera of
# tests/fakev4l2, told to deliver below its advertised rates, to halve its rate while auto exposure
# runs in a dim scene, to keep the rhythm of 60 Hz mains, to jitter by a known amount, to refuse a
# mode for lack of USB bandwidth, to send a damaged frame and to be slow to its first frame. Each
# figure is checked against that truth, each piece of advice is given where its cause is and
# nowhere else, and the JSON validates against docs/camera-survey.schema.json.
#
# Usage: survey_fake.sh QUORVIX-CAPTURE LIBQUORVIX_FAKEV4L2.SO SCHEMA
set -u
tool=${1:?usage: survey_fake.sh QUORVIX-CAPTURE LIBQUORVIX_FAKEV4L2.SO SCHEMA}
fake=${2:?usage: survey_fake.sh QUORVIX-CAPTURE LIBQUORVIX_FAKEV4L2.SO SCHEMA}
schema=${3:?usage: survey_fake.sh QUORVIX-CAPTURE LIBQUORVIX_FAKEV4L2.SO SCHEMA}
failures=0
passes=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; passes=$((passes + 1)); }

work=$(mktemp -d "${TMPDIR:-/tmp}/survey-fake.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/dev"
export QUORVIX_VIDEO_DEVICE_DIR=$work/dev
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"

# survey NAME SECONDS CONFIG-LINES...: the survey of a fresh camera; its table in $out, the JSON
# in $work/NAME.json, the CSV in $work/NAME.csv, exit status in $status.
survey() {
  local name=$1 seconds=$2
  shift 2
  printf 'device=%s\n' "$work/dev/video0" >"$work/$name.conf"
  printf '%s\n' "$@" >>"$work/$name.conf"
  touch "$work/dev/video0"
  out=$(QUORVIX_FAKEV4L2=$work/$name.conf LD_PRELOAD="$fake${LD_PRELOAD:+ $LD_PRELOAD}" \
        "$tool" --survey --driver 0 --seconds-per-mode "$seconds" --json "$work/$name.json" --csv "$work/$name.csv" 2>"$work/err")
  status=$?
  [ $status -eq 0 ] || fail "$name: exit $status: $(cat "$work/err")"
}

# csv NAME MODE COLUMN: one figure of one mode, from the CSV.
csv() {
  awk -F, -v mode="\"$2\"" -v column="$3" \
    'NR == 1 { for (i = 1; i <= NF; i++) at[$i] = i; next } $1 == mode { print $(at[column]) }' "$work/$1.csv"
}

# near VALUE TRUTH TOLERANCE: |VALUE - TRUTH| <= TOLERANCE
near() { awk -v v="$1" -v t="$2" -v d="$3" 'BEGIN { exit !(v != "" && (v - t <= d) && (t - v <= d)) }'; }

# advice NAME: the kinds of advice in the JSON, sorted, comma-separated.
advice() { grep -o '"kind": "[a-z-]*"' "$work/$1.json" | sed 's/.*: "//; s/"//' | sort | paste -sd, -; }

validates() {
  local py=/usr/bin/python3
  if ! "$py" -c 'import jsonschema' 2>/dev/null; then
    echo "skip: JSON schema check: python3-jsonschema is not installed"
    return 0
  fi
  "$py" - "$schema" "$work/$1.json" <<'PY' || fail "$1: the JSON does not validate against the schema"
import json, sys, jsonschema
jsonschema.Draft202012Validator(json.load(open(sys.argv[1]))).validate(json.load(open(sys.argv[2])))
PY
}

# ---- rates: below the advertised one, and halved by auto exposure in a dim scene -----------------
# YUYV runs at its rate but the scene is dim: auto exposure (on by default) halves it, and in manual
# exposure it is back. MJPEG delivers 20 of the 30 it claims, dim or not: halved to 10 while auto
# exposure runs, 20 without: not auto exposure's doing.
survey slow 1.5 'format=YUYV 320x240 30' 'format=MJPG 320x240 30' 'deliver=MJPG 320x240 30:20' 'dim=1'
yuyv=$(csv slow "YUYV 320x240 at 30 fps" measured_fps)
mjpeg=$(csv slow "MJPEG 320x240 at 30 fps" measured_fps)
if near "$yuyv" 15 0.15 && near "$mjpeg" 10 0.1; then
  pass "measured rates within 1% of the truth: $yuyv fps (15 in a dim scene), $mjpeg fps (20 delivered, halved)"
else
  fail "measured rates $yuyv and $mjpeg fps, not 15 and 10: $out"
fi
kinds=$(advice slow)
if [ "$kinds" = "slow-auto-exposure,slower-than-offered" ] \
   && grep -q 'advice: YUYV 320x240 at 30 fps: delivers 15.0 fps of the 30 asked for while Auto Exposure is Aperture Priority Mode.*with Auto Exposure in Manual Mode it delivered 30.0 fps.*setting: Auto Exposure: Manual Mode (now Aperture Priority Mode)' <<<"$out" \
   && grep -q 'advice: MJPEG 320x240 at 30 fps: delivers 10.0 fps of the 30 asked for, although it offers the rate.*also with manual exposure: 20.0 fps' <<<"$out"; then
  pass "auto exposure named where the rate comes back in manual exposure, and only there"
else
  fail "advice on slow modes: $kinds: $out"
fi
validates slow

# ---- the rhythm of mains lighting, and a slow first frame ---------------------------------------
# 25 fps under 60 Hz light (Power Line Frequency is at 50 Hz): frames wait for the next 8.33 ms.
survey mains 1.5 'format=YUYV 320x240 25' 'flicker=60' 'first_frame_ms=400'
first=$(csv mains "YUYV 320x240 at 25 fps" first_frame_ms)
if [ "$(advice mains)" = mains-flicker ] && grep -q 'multiples of 8.3 ms' <<<"$out" \
   && grep -q 'setting: Power Line Frequency: 60 Hz (now 50 Hz)' <<<"$out" && near "$first" 400 60; then
  pass "60 Hz rhythm found with the Power Line Frequency setting that matches it; first frame after $first ms (400 set)"
else
  fail "mains rhythm / first frame ($first ms): $(advice mains): $out"
fi

# ---- jitter of a known size, USB bandwidth, a damaged frame --------------------------------------
# YUYV 640x480 at 30 fps needs 18.4 MB/s of the 10 MB/s left; MJPEG of the same size a fifth of it.
# Jitter of +-3 ms spreads the intervals triangularly over 33.3 +- 6 ms: p95 at 37.4 ms, p99 at
# 38.5 ms (a bin is 3.33 ms).
survey busy 2 'format=YUYV 640x480 30' 'format=MJPG 640x480 30' 'bandwidth=10000000' 'jitter=3' 'corrupt=20'
p95=$(csv busy "MJPEG 640x480 at 30 fps" p95_ms)
p99=$(csv busy "MJPEG 640x480 at 30 fps" p99_ms)
median=$(csv busy "MJPEG 640x480 at 30 fps" median_ms)
rate=$(csv busy "MJPEG 640x480 at 30 fps" measured_fps)
if near "$p95" 37.44 3.33 && near "$p99" 38.48 3.33 && near "$median" 33.33 3.33 && near "$rate" 30 0.3; then
  pass "jitter: median $median, p95 $p95, p99 $p99 ms, within a bin of the truth; $rate fps"
else
  fail "jitter figures: median $median, p95 $p95, p99 $p99 ms, $rate fps"
fi
if [ "$(advice busy)" = "damaged-frames,usb-bandwidth" ] && grep -q 'YUYV 640x480 at 30 fps *30  refused: .*No space left on device (USB bandwidth)' <<<"$out" \
   && grep -q 'setting: MJPEG 640x480 at 30 fps, which streamed' <<<"$out" && [ "$(csv busy "MJPEG 640x480 at 30 fps" damaged)" = 1 ]; then
  pass "the mode refused for bandwidth named with the compressed one that streamed; the damaged frame counted and told"
else
  fail "bandwidth / damage: $(advice busy): $out"
fi
validates busy

# ---- a camera with nothing wrong: no advice ------------------------------------------------------
survey clean 1 'format=YUYV 320x240 30' 'format=MJPG 320x240 15'
if [ -z "$(advice clean)" ] && ! grep -q '^advice:' <<<"$out" && near "$(csv clean "YUYV 320x240 at 30 fps" measured_fps)" 30 0.3; then
  pass "a camera that delivers what it offers gets no advice"
else
  fail "advice on a clean camera: $out"
fi

echo "$passes passed, $failures failed"
[ $failures -eq 0 ]
