#!/usr/bin/env bash
# groovebox-host capture end to end through the shared library: a file
# played by the virtual input recorded sample for sample, the stop on the
# input's end, on SIGINT and on SIGTERM, and the refusals.
set -euo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# 1.3 s of two tones, 32-bit float stereo.
sox -n -r 44100 -c 2 -e floating-point -b 32 "$work/in.wav" synth 1.3 sine 440 sine 660
"$tool" capture --virtual-file "$work/in.wav" --speed 0 --quiet "$work/out.wav" > "$work/out.txt" \
  || fail "capture of a file: $(cat "$work/out.txt")"
grep -q "the input ended" "$work/out.txt" || fail "no end of input: $(cat "$work/out.txt")"
sox "$work/in.wav" -t f32 "$work/in.raw"
sox "$work/out.wav" -t f32 "$work/out.raw"
cmp "$work/in.raw" "$work/out.raw" || fail "the recording differs from the file played"
soxi -e "$work/out.wav" | grep -q "Floating Point" || fail "not float samples"

# Stopped by a signal: the file is completed.
for signal in INT TERM; do
  "$tool" capture --virtual-tone --quiet "$work/tone-$signal.wav" > "$work/tone.txt" &
  pid=$!
  for _ in $(seq 100); do grep -q recording "$work/tone.txt" && break; sleep 0.05; done
  sleep 0.3
  kill -"$signal" "$pid"
  wait "$pid" || fail "SIG$signal: exit status $?"
  grep -q "stopped by" "$work/tone.txt" || fail "SIG$signal: $(cat "$work/tone.txt")"
  [[ $(soxi -s "$work/tone-$signal.wav") -gt 0 ]] || fail "SIG$signal: an empty file"
done

# --seconds with the meter on a pipe.
"$tool" capture --virtual-tone --seconds 0.5 --speed 0 > "$work/meter.txt" || fail "watching"
grep -q "done: 0.5 s of audio" "$work/meter.txt" || fail "seconds: $(cat "$work/meter.txt")"
grep -q " dB" "$work/meter.txt" || fail "no level meter"

# --seconds records exactly that many frames, also from a fast input.
sox -n -r 44100 -c 2 -e floating-point -b 32 "$work/long.wav" synth 3 sine 440
"$tool" capture --virtual-file "$work/long.wav" --speed 0 --seconds 1 --quiet "$work/one.wav" > "$work/one.txt" \
  || fail "--seconds 1: $(cat "$work/one.txt")"
[[ $(soxi -s "$work/one.wav") -eq 44100 ]] || fail "--seconds 1 recorded $(soxi -s "$work/one.wav") frames"

# An existing file is kept unless --overwrite.
set +e
"$tool" capture --virtual-tone --seconds 0.2 --speed 0 --quiet "$work/one.wav" > "$work/refused.txt" 2>&1
[[ $? -eq 1 ]] && grep -q "one.wav exists; --overwrite replaces it" "$work/refused.txt" || fail "existing file: $(cat "$work/refused.txt")"
[[ $(soxi -s "$work/one.wav") -eq 44100 ]] || fail "the existing file was touched"
set -e
"$tool" capture --virtual-tone --seconds 0.2 --speed 0 --quiet --overwrite "$work/one.wav" > /dev/null \
  || fail "--overwrite"
[[ $(soxi -s "$work/one.wav") -eq 8820 ]] || fail "--overwrite recorded $(soxi -s "$work/one.wav") frames"

# Refusals.
set +e
"$tool" capture --no-such-option > /dev/null 2>&1; [[ $? -eq 2 ]] || fail "an unknown option is not refused"
"$tool" capture --virtual-tone --seconds 0 > "$work/refused.txt" 2>&1
[[ $? -eq 2 ]] && grep -qx 'groovebox-host: --seconds: must be a number greater than 0, not "0"' "$work/refused.txt" \
  || fail "--seconds 0: $(head -c 300 "$work/refused.txt")"
RAV_AUDIO_INPUT=virtual "$tool" capture --device "No Such Device" > "$work/refused.txt" 2>&1
[[ $? -eq 1 ]] && grep -q 'no input device named "No Such Device"' "$work/refused.txt" || fail "unknown device"
"$tool" capture --virtual-tone --seconds 0.2 --speed 0 "$work/take.xyz" > "$work/refused.txt" 2>&1
[[ $? -eq 1 ]] && [[ ! -e "$work/take.xyz" ]] && grep -q 'take.xyz: libsndfile knows no file type for the extension "xyz"' "$work/refused.txt" \
  || fail "unknown extension: $(cat "$work/refused.txt")"
"$tool" capture --virtual-tone --seconds 0.2 --speed 0 "$work/no/such/take.wav" > "$work/refused.txt" 2>&1
[[ $? -eq 1 ]] && grep -q "the folder $work/no/such does not exist" "$work/refused.txt" \
  || fail "missing folder: $(cat "$work/refused.txt")"
"$tool" capture --virtual-file "$work/nosuch.wav" --speed 0 > "$work/refused.txt" 2>&1
[[ $? -eq 1 ]] && grep -q "cannot play $work/nosuch.wav: there is no such file" "$work/refused.txt" \
  || fail "missing virtual file: $(cat "$work/refused.txt")"
RAV_AUDIO_INPUT=virtual "$tool" capture "$work/nothing.wav" > "$work/refused.txt" 2>&1
[[ $? -eq 1 ]] && grep -q "there is no capture device" "$work/refused.txt" && [[ ! -e "$work/nothing.wav" ]] \
  || fail "no capture device: $(cat "$work/refused.txt")"
"$tool" capture --list > "$work/list.txt" 2>/dev/null || fail "--list"
grep -q "default input:" "$work/list.txt" || fail "--list: $(cat "$work/list.txt")"
echo "capture tool test passed"
