#!/usr/bin/env bash
# groovebox-record against its in-process simulator, through libtolvane's
# exported functions; the files are checked by soxi and by Python's wave
# module, independently of the library that wrote them.
# usage: record_tool_test.sh GROOVEBOX_RECORD TEST_SOURCE_DIR
set -euo pipefail
tool=$1
here=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

# An orderly recording of exactly 40 blocks of 1024 frames.
"$tool" --simulator --fast --blocks 40 --quiet "$dir/take.wav"
/usr/bin/python3 -I "$here/check_test_signal.py" "$dir/take.wav" 40960
[ "$(soxi -c "$dir/take.wav")" = 2 ]
[ "$(soxi -r "$dir/take.wav")" = 44100 ]
[ "$(soxi -b "$dir/take.wav")" = 16 ]
[ "$(soxi -s "$dir/take.wav")" = 40960 ]

# A file that cannot be created: refused, status 1, nothing written.
if "$tool" --simulator --fast --blocks 4 --quiet "$dir/no/such/dir/take.wav" 2>/dev/null; then
  echo "a recording into a missing directory was accepted" >&2
  exit 1
fi

# A disk that fills up (here: a file size limit of 20 KiB): status 1 with
# the cause, and the file is a valid WAVE file of the whole blocks written
# before the failure.
status=0
(trap '' XFSZ; ulimit -f 20; exec "$tool" --simulator --fast --blocks 400 --quiet "$dir/full.wav") \
  2>"$dir/full.err" || status=$?
if [ "$status" != 1 ] || ! grep -q "writing $dir/full.wav failed" "$dir/full.err"; then
  echo "a recording onto a full disk: status $status, $(cat "$dir/full.err")" >&2
  exit 1
fi
frames=$(soxi -s "$dir/full.wav")
if [ "$frames" -le 0 ] || [ $((frames % 1024)) != 0 ] || [ $((44 + frames * 4)) != "$(stat -c %s "$dir/full.wav")" ]; then
  echo "the file of a recording onto a full disk holds $frames frames" >&2
  exit 1
fi

# Nothing listens at the address: status 1, and the file is still a valid,
# empty WAVE file.
port=$(/usr/bin/python3 -I -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
if "$tool" --address 127.0.0.1 --port "$port" --quiet "$dir/refused.wav" 2>/dev/null; then
  echo "a recording without an instrument reported success" >&2
  exit 1
fi
/usr/bin/python3 -I "$here/check_test_signal.py" "$dir/refused.wav" 0
echo "record tool: ok"
