#!/usr/bin/env bash
# The command-line host's firmware commands as a user runs them: a firmware
# file written, an update of the built-in instrument over MIDI (its waits in
# real time: about 20 s), Ctrl-C cancelling an update, and the refusals (a
# file the update could not finish is refused at once, nothing sent).
# Usage: update_tool_test.sh <groovebox-host> <scratch directory>
set -uo pipefail
host=$1
work=$2
# shellcheck source=/dev/null
source "$(dirname "$0")/../support/tool_expect.sh"

expect 0 "firmware file $work/fw.bin written: Installer 4000, Boot 100, Program 9000, Wave 5000 bytes" \
  "$host" firmware-example "$work/fw.bin" --sizes 4000,100,9000,5000
out=$("$host" update "$work/fw.bin" --simulator --blocks wave 2>&1)
rc=$?
for text in "update: the update completed (result 0)" "Installer: 4000 of 4000 bytes, all as in the file, confirmed" \
    "Wave: 5000 of 5000 bytes, all as in the file, confirmed" "state 30: Waiting for connection..."; do
  if [[ $rc -ne 0 ]] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAILED: update --simulator (exit $rc, wanted \"$text\")"
    echo "$out" | tail -20
    failures=$((failures + 1))
  fi
done
if grep -qF "Program:" <<<"$out"; then
  echo "FAILED: --blocks wave sent the Program block"
  failures=$((failures + 1))
fi

# Ctrl-C during the update: cancelled, in words, with a non-zero exit.
"$host" update "$work/fw.bin" --simulator >"$work/cancel.out" 2>&1 &
pid=$!
sleep 6
kill -INT "$pid"
wait "$pid"
rc=$?
if [[ $rc -ne 1 ]] || ! grep -qF "update: cancelled (result 11)" "$work/cancel.out"; then
  echo "FAILED: Ctrl-C (exit $rc)"
  tail -20 "$work/cancel.out"
  failures=$((failures + 1))
fi

# Refusals name the cause (and the path).
expect 1 "cannot read $work/missing.bin: No such file or directory" "$host" update "$work/missing.bin" --simulator
expect 2 "The following argument was not expected: --fast" "$host" update "$work/fw.bin" --fast
expect 2 "usage: groovebox-host update [OPTIONS] file" "$host" update "$work/fw.bin" --fast
expect 2 "--wifi: \"1.2.3.4:99999\" has no port of 1 to 65535 after the colon" "$host" update "$work/fw.bin" --wifi 1.2.3.4:99999
expect 2 "update takes one target" "$host" update "$work/fw.bin" --simulator --wifi 127.0.0.1
expect 2 "--access-point goes with --wifi" "$host" update "$work/fw.bin" --simulator --access-point
expect 2 "--sizes takes four byte counts" "$host" firmware-example "$work/x.bin" --sizes 1,2,3
expect 1 "cannot write $work/fw.bin: it exists (--overwrite replaces it)" "$host" firmware-example "$work/fw.bin"
expect 0 "firmware file $work/fw.bin written" "$host" firmware-example "$work/fw.bin" --overwrite --sizes 4000,100,9000,5000
expect 0 "update" "$host" --help
expect 0 "usage: groovebox-host update [OPTIONS] file" "$host" update --help
expect 0 "usage: groovebox-host firmware-example [OPTIONS] file" "$host" firmware-example --help
# Files the update could not finish are refused at once, naming the path
# and the cause, and the built-in instrument hears nothing (over MIDI and
# over TCP).
mkdir -p "$work/firmware-dir"
head -c 5000 /dev/urandom | tr '\000' 'x' >"$work/garbage.bin"
head -c 9000 "$work/fw.bin" >"$work/truncated.bin"
tail -c +$((128 + 4000 + 1)) "$work/fw.bin" | head -c $((128 + 100)) >"$work/boot-only.bin"
for target in --simulator --simulator-wifi; do
  for file in firmware-dir:"not a regular file (start code 11)" \
      garbage.bin:"(start code 13)" truncated.bin:"(start code 13)" boot-only.bin:"(start code 14)"; do
    name=${file%%:*}
    cause=${file#*:}
    begin=$(date +%s)
    expect 1 "the update did not start: $work/$name: " "$host" update "$work/$name" $target
    expect 1 "$cause" "$host" update "$work/$name" $target
    expect 1 "the instrument received 0 messages" "$host" update "$work/$name" $target
    if (($(date +%s) - begin > 10)); then
      echo "FAILED: update $name $target took $(($(date +%s) - begin)) s to refuse"
      failures=$((failures + 1))
    fi
  done
done

# Nothing listens on this port: the link cannot be set up.
expect 1 "update: setting up the WiFi link failed (result 4)" "$host" update "$work/fw.bin" --wifi 127.0.0.1:9

rm -rf "$work"
exit $((failures > 0))
