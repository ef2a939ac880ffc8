#!/usr/bin/env bash
# groovebox-record as a user runs it, against its in-process simulator,
# through libtolvane's exported functions; the files are checked by soxi and
# by Python's wave module, independently of the library that wrote them.
# usage: record_tool_test.sh GROOVEBOX_RECORD TEST_SOURCE_DIR
set -uo pipefail
tool=$1
here=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
failures=0

fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# expect <exit code> <text on standard error> <arguments...>
expect() {
  local code=$1 text=$2 rc
  shift 2
  "$tool" "$@" >"$dir/stdout" 2>"$dir/stderr" </dev/null
  rc=$?
  if [[ $rc -ne $code ]] || ! grep -qF -- "$text" "$dir/stderr"; then
    fail "groovebox-record $* (exit $rc, wanted $code and \"$text\")"
    cat "$dir/stderr"
  fi
}

signal_ok() {  # signal_ok FILE FRAMES|some
  /usr/bin/python3 -I "$here/check_test_signal.py" "$1" "$2" >/dev/null || fail "$1 is not a complete recording"
}

# ---- What the parser refuses, and what it answers -------------------------
"$tool" --help >"$dir/stdout" 2>"$dir/stderr" && grep -q "^usage: groovebox-record" "$dir/stdout" &&
  [[ ! -s $dir/stderr ]] || fail "--help is not the usage on standard output with status 0"
[[ $("$tool" --version) == "groovebox-record 1.0.0" ]] || fail "--version"
while IFS='|' read -r text args; do
  # shellcheck disable=SC2086
  expect 2 "$text" $args
done <<'CASES'
--seconds must be a positive number, not "0"|--simulator --seconds 0 x.wav
--seconds must be a positive number, not "abc"|--simulator --seconds abc x.wav
--seconds must be a positive number, not "nan"|--simulator --seconds nan x.wav
--blocks must be a positive number, not "-3"|--simulator --blocks -3 x.wav
--blocks must be a positive number, not "2x"|--simulator --blocks 2x x.wav
--port must be 1-65535, not "0"|--address 127.0.0.1 --port 0 x.wav
--port must be 1-65535, not "65536"|--address 127.0.0.1 --port 65536 x.wav
unknown option "--bogus"|--simulator --bogus x.wav
one FILE.wav only; extra argument "y.wav"|--simulator x.wav y.wav
no FILE.wav given|--simulator
needs --address and --port, or --simulator|--address 127.0.0.1 x.wav
an option needs a value: "--port"|--address 127.0.0.1 x.wav --port
FILE must end in .wav: the recording is a WAVE file, not "r4.flac"|--simulator r4.flac
FILE must end in .wav: the recording is a WAVE file, not "take"|--simulator take
CASES
expect 1 "cannot resolve the address \"no-such-host.invalid\"" --address no-such-host.invalid --port 5 "$dir/x.wav"
[[ -e $dir/x.wav ]] && fail "a refused recording left a file"

# ---- Recordings -----------------------------------------------------------
# An orderly recording of exactly 40 blocks of 1024 frames.
"$tool" --simulator --fast --blocks 40 --quiet "$dir/take.wav" >/dev/null || fail "a recording of 40 blocks failed"
signal_ok "$dir/take.wav" 40960
[[ "$(soxi -c "$dir/take.wav")" = 2 && "$(soxi -r "$dir/take.wav")" = 44100 && "$(soxi -b "$dir/take.wav")" = 16 &&
  "$(soxi -s "$dir/take.wav")" = 40960 ]] || fail "soxi does not read 40960 frames of 2 x 16 bit at 44100 Hz"

# An existing file is kept unless --overwrite.
expect 1 "take.wav exists; --overwrite replaces it" --simulator --fast --blocks 4 --quiet "$dir/take.wav"
signal_ok "$dir/take.wav" 40960
"$tool" --simulator --fast --blocks 4 --quiet --overwrite "$dir/take.wav" >/dev/null || fail "--overwrite failed"
signal_ok "$dir/take.wav" 4096

# A file that cannot be created: its path and the cause, nothing written.
expect 1 "cannot create $dir/no/such/dir/take.wav: No such file or directory" \
  --simulator --fast --blocks 4 --quiet "$dir/no/such/dir/take.wav"

# A disk that fills up (here: a file size limit of 20 KiB): status 1 with
# the cause, and the file is a valid WAVE file of the whole blocks written
# before the failure.
status=0
(trap '' XFSZ; ulimit -f 20; exec "$tool" --simulator --fast --blocks 400 --quiet "$dir/full.wav") \
  2>"$dir/full.err" </dev/null || status=$?
if [ "$status" != 1 ] || ! grep -q "writing $dir/full.wav failed" "$dir/full.err"; then
  fail "a recording onto a full disk: status $status, $(cat "$dir/full.err")"
fi
frames=$(soxi -s "$dir/full.wav")
if [ "$frames" -le 0 ] || [ $((frames % 1024)) != 0 ] || [ $((80 + frames * 4)) != "$(stat -c %s "$dir/full.wav")" ]; then
  fail "the file of a recording onto a full disk holds $frames frames"
fi

# Nothing listens at the address: the cause, status 1, and no file left.
port=$(/usr/bin/python3 -I -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
expect 1 "setup error: the link could not be set up (127.0.0.1:$port): Connection refused" \
  --address 127.0.0.1 --port "$port" --quiet "$dir/refused.wav"
[[ -e $dir/refused.wav ]] && fail "a recording that never connected left its file"

# The end of standard input stops it, also when it is no terminal.
(sleep 0.5) | "$tool" --simulator --quiet "$dir/piped.wav" >/dev/null || fail "a recording ended by its input failed"
signal_ok "$dir/piped.wav" some

# Standard input at /dev/null is not watched: the recording runs until the
# signal, and its meter, on a file, is one line a second without \r.
"$tool" --simulator "$dir/devnull.wav" </dev/null >/dev/null 2>"$dir/devnull.err" &
pid=$!
for _ in $(seq 1 200); do
  [[ $(grep -c " dB" "$dir/devnull.err") -ge 2 ]] && break
  sleep 0.05
done
kill -INT "$pid"
wait "$pid" || fail "a recording with standard input at /dev/null ended with status $?"
signal_ok "$dir/devnull.wav" some
[[ $(grep -c " dB" "$dir/devnull.err") -ge 2 ]] || fail "standard input at /dev/null ended the recording: $(cat "$dir/devnull.err")"
grep -q $'\r' "$dir/devnull.err" && fail "the meter is redrawn with \\r on a file"

# SIGTERM (and SIGINT) stop it in order: a complete file.
for signal in TERM INT; do
  rm -f "$dir/in"
  mkfifo "$dir/in"
  "$tool" --simulator --quiet "$dir/$signal.wav" <"$dir/in" >/dev/null &
  pid=$!
  exec 3>"$dir/in"  # standard input stays open: only the signal stops it
  for _ in $(seq 1 100); do
    [[ $(stat -c %s "$dir/$signal.wav" 2>/dev/null || echo 0) -gt 20000 ]] && break
    sleep 0.05
  done
  kill -"$signal" "$pid"
  wait "$pid" || fail "a recording stopped by SIG$signal ended with status $?"
  exec 3>&-
  signal_ok "$dir/$signal.wav" some
done

[[ $failures -eq 0 ]] && echo "record tool: ok"
exit $((failures > 0))
