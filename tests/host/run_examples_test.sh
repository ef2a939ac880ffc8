#!/usr/bin/env bash
# The examples as a host developer meets them: installed tree in a fresh
# prefix, `make` in a copy of examples/ with only PKG_CONFIG_PATH set, every
# program built; then each run against an instrument and its output checked:
#   wifi_send_fetch, record_stream   against CONTENT_SERVER (the built-in
#                                    instrument behind its TCP servers)
#   list_connect_receive             here: lists the MIDI devices and says
#                                    that none answered as the instrument
# The MIDI examples need a served instrument on the ALSA sequencer, and so a
# kernel guest (examples/run-against-serve.sh); capture_to_file needs an
# input device (the guest's snd-aloop).
# usage: run_examples_test.sh BUILD_DIR CC EXAMPLES_DIR SANITIZER_FLAGS CONTENT_SERVER
set -euo pipefail
build_dir=$1 cc=$2 examples=$3 san_flags=$4 content_server=$5
unset LD_LIBRARY_PATH PKG_CONFIG_PATH
scratch=$(mktemp -d "${TMPDIR:-/tmp}/groovebox-examples.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
fail() {
  echo "examples test: $*" >&2
  exit 1
}

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
cp -r "$examples" "$scratch/examples"
make -s -C "$scratch/examples" CC="$cc" CFLAGS="-std=c99 -pedantic -Wall -Wextra -Werror $san_flags" \
  PKG_CONFIG_PATH="$prefix/lib/pkgconfig" >"$scratch/make.log" 2>&1 || { cat "$scratch/make.log" >&2; fail "make failed"; }
for program in list_connect_receive midi_send_fetch wifi_send_fetch firmware_update record_stream capture_to_file; do
  [[ -x $scratch/examples/$program ]] || fail "$program was not built"
done
bin=$scratch/examples

# expect_output <text> <command...>: exit 0 and text in its standard output.
expect_output() {
  local text=$1
  shift
  "$@" >"$scratch/out" 2>"$scratch/err" || { cat "$scratch/out" "$scratch/err" >&2; fail "$* failed"; }
  grep -qF -- "$text" "$scratch/out" || { cat "$scratch/out" >&2; fail "$*: no \"$text\""; }
}

LD_LIBRARY_PATH= "$prefix/bin/groovebox-host" example sound "$scratch/sound" --number 300 >/dev/null
coproc server { "$content_server"; }
read -r _ content <&"${server[0]}" || fail "the content server did not start"
read -r _ audio <&"${server[0]}" || fail "the content server's audio did not start"

mkdir -p "$scratch/fetched"
expect_output "fetch: success (0x00)" \
  env LD_LIBRARY_PATH= "$bin/wifi_send_fetch" "$scratch/sound" "$scratch/fetched" "${content%:*}" "${content##*:}"
[[ -n $(find "$scratch/fetched" -name sound.xml) ]] || fail "wifi_send_fetch fetched nothing"
expect_output "into $scratch/stream.wav" \
  env LD_LIBRARY_PATH= "$bin/record_stream" "${audio%:*}" "${audio##*:}" "$scratch/stream.wav" 1
[[ $(head -c 4 "$scratch/stream.wav") == RIFF ]] || fail "record_stream wrote no WAVE file"
[[ $(stat -c %s "$scratch/stream.wav") -gt 10000 ]] || fail "record_stream recorded almost nothing"

# No instrument on this machine's MIDI system: listed, and said so.
if LD_LIBRARY_PATH= RAV_MIDI_BACKEND=virtual "$bin/list_connect_receive" >"$scratch/out" 2>"$scratch/err"; then
  fail "list_connect_receive found an instrument where there is none"
fi
grep -qF "MIDI device(s):" "$scratch/out" || fail "list_connect_receive listed nothing"
grep -qF "no MIDI device answered as the instrument" "$scratch/err" || fail "list_connect_receive did not say why"

exec {server[1]}>&-
wait "$server_PID" || true
echo "examples test: ok"
