#!/usr/bin/env bash
# A host developer's first session: the installed instrument
# (groovebox-host serve, its own process) and a host program of their own,
# built against the installed tree with pkg-config only, that sends a sound
# to it and fetches it back; what came back is compared with what was sent.
# usage: run_serve_test.sh midi|wifi BUILD_DIR CC SOURCE_DIR [SANITIZER_FLAGS]
#   midi: serve --midi, an ALSA sequencer client (needs a sequencer: the
#         kernel guest); wifi: serve --wifi on loopback
set -euo pipefail
link=$1 build_dir=$2 cc=$3 here=$4 san_flags=${5:-}
unset LD_LIBRARY_PATH PKG_CONFIG_PATH
scratch=$(mktemp -d "${TMPDIR:-/tmp}/groovebox-serve-test.XXXXXX")
serve_pid=""
cleanup() {
  [ -z "$serve_pid" ] || kill -TERM "$serve_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "serve test: $*" >&2
  [ ! -f "$scratch/serve.log" ] || sed 's/^/  serve: /' "$scratch/serve.log" >&2
  exit 1
}

prefix=$scratch/prefix
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
tool=$prefix/bin/groovebox-host
flags=$(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs carrow hollin) || fail "pkg-config failed"
# shellcheck disable=SC2086
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror $san_flags "$here/serve_host.c" -o "$scratch/serve_host" $flags -lpthread

case "$link" in
  midi) serve_args=(--midi --midi-name "Host Test Instrument") ;;
  wifi) serve_args=(--wifi 127.0.0.1:0 --no-advertise) ;;
  *) fail "unknown link $link" ;;
esac
LD_LIBRARY_PATH= "$tool" serve "${serve_args[@]}" --slots "$scratch/slots" >"$scratch/serve.log" 2>&1 &
serve_pid=$!
for _ in $(seq 300); do
  grep -q '^serving' "$scratch/serve.log" && break
  kill -0 "$serve_pid" 2>/dev/null || fail "serve ended before it served"
  sleep 0.1
done
grep -q '^serving' "$scratch/serve.log" || fail "serve did not start serving"

"$tool" example sound "$scratch/sent" --number 5 >/dev/null
case "$link" in
  midi) LD_LIBRARY_PATH= "$scratch/serve_host" midi "Host Test Instrument" "$scratch/sent" "$scratch/fetched" ;;
  wifi)
    port=$(sed -n 's/^serving.*TCP: 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$scratch/serve.log")
    [ -n "$port" ] || fail "no port in the serving line"
    LD_LIBRARY_PATH= "$scratch/serve_host" wifi 127.0.0.1 "$port" "$scratch/sent" "$scratch/fetched"
    ;;
esac || fail "the host program failed"
# The fetched sound lands in a folder named by its UUID.
uuid=$(sed -n 's|.*<UUID>\(.*\)</UUID>.*|\1|p' "$scratch/sent/sound.xml" | head -n 1)
[ -d "$scratch/fetched/$uuid" ] || fail "no $scratch/fetched/$uuid: $(ls "$scratch/fetched")"
"$tool" verify sound "$scratch/sent" "$scratch/fetched/$uuid" || fail "what came back differs from what was sent"

kill -INT "$serve_pid"
wait "$serve_pid" || fail "serve ended with status $?"
serve_pid=""
grep -q '^content: received sound 5 from the host, .*stored, every message verified' "$scratch/serve.log" ||
  fail "serve did not report the sound it received"
grep -q '^content: sent sound 5 to the host, .*acknowledged' "$scratch/serve.log" ||
  fail "serve did not report the sound it sent"
grep -q '^ended by SIGINT' "$scratch/serve.log" || fail "serve did not report its end"
echo "serve test ($link): ok"
