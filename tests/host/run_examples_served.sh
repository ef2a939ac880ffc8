#!/usr/bin/env bash
# The examples against the served simulator (`groovebox-host serve`), as the
# README tells a host developer to run them: the MIDI ones through the ALSA
# sequencer (so in a kernel guest, set-up alsa), the WiFi ones over its TCP
# server (content and the audio stream), capture_to_file from the guest's
# loopback card.
#
# What it expects of serve: `groovebox-host serve --midi --midi-name NAME
# --wifi 127.0.0.1:0 --no-advertise --slots DIR` makes the instrument a
# sequencer client named NAME and a TCP server on loopback, and prints one
# line starting with "serving" that holds the server's ADDRESS:PORT, when
# ready; it ends on SIGTERM.
# usage: run_examples_served.sh BUILD_DIR CC EXAMPLES_DIR SANITIZER_FLAGS
set -euo pipefail
build_dir=$1 cc=$2 examples=$3 san_flags=${4:-}
unset LD_LIBRARY_PATH PKG_CONFIG_PATH
scratch=$(mktemp -d "${TMPDIR:-/tmp}/groovebox-served.XXXXXX")
server_pid=
trap '[[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null; rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
fail() {
  echo "served examples: $*" >&2
  if [[ -f $scratch/serve.log ]]; then
    echo "---- serve's lines" >&2
    tail -n 40 "$scratch/serve.log" >&2
  fi
  exit 1
}
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
cp -r "$examples" "$scratch/examples"
make -s -C "$scratch/examples" CC="$cc" CFLAGS="-std=c99 -Wall -Wextra -Werror $san_flags" \
  PKG_CONFIG_PATH="$prefix/lib/pkgconfig" || fail "make failed"
bin=$scratch/examples
host=$prefix/bin/groovebox-host
name="Groovebox Served"

"$host" serve --midi --midi-name "$name" --wifi 127.0.0.1:0 --no-advertise --slots "$scratch/slots" \
  >"$scratch/serve.log" 2>&1 &
server_pid=$!
for ((i = 0; i < 100; ++i)); do
  grep -q '^serving' "$scratch/serve.log" && break
  sleep 0.1
done
line=$(grep -m1 '^serving' "$scratch/serve.log") || { cat "$scratch/serve.log" >&2; fail "serve did not start"; }
[[ $line =~ ([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+):([0-9]+) ]] || fail "no ADDRESS:PORT in \"$line\""
address=${BASH_REMATCH[1]} port=${BASH_REMATCH[2]}

check() {  # check <text> <command...>
  local text=$1
  shift
  "$@" >"$scratch/out" 2>&1 || { cat "$scratch/out" >&2; fail "$* failed"; }
  grep -qF -- "$text" "$scratch/out" || { cat "$scratch/out" >&2; fail "$*: no \"$text\""; }
}
"$host" example sound "$scratch/sound" --number 300 >/dev/null
"$host" firmware-example "$scratch/fw.bin" >/dev/null
mkdir -p "$scratch/midi-out" "$scratch/wifi-out"
check "connected to \"$name\"" "$bin/list_connect_receive" "$name" 1
check "fetch: success (0x00)" "$bin/midi_send_fetch" "$name" "$scratch/sound" "$scratch/midi-out"
check "fetch: success (0x00)" "$bin/wifi_send_fetch" "$scratch/sound" "$scratch/wifi-out" "$address" "$port"
check "recorded " "$bin/record_stream" "$address" "$port" "$scratch/stream.wav" 1
[[ $(stat -c %s "$scratch/stream.wav") -gt 10000 ]] || fail "record_stream recorded almost nothing from serve"
check "update: " "$bin/firmware_update" "$name" "$scratch/fw.bin"
grep -q "^update: .* (0)$" "$scratch/out" || { cat "$scratch/out" >&2; fail "the update did not end with result 0"; }
if [[ -n ${RAV_ALSA_LOOPBACK:-} ]]; then
  # The loopback card's capture side (an ALSA PCM name, as a user would type it).
  check "recorded 1 s" "$bin/capture_to_file" "$scratch/capture.wav" 1 "plughw:Loopback,1,0"
fi
echo "served examples: ok"
