#!/usr/bin/env bash
# The host killed (SIGKILL) in the middle of a project fetch, then the same
# fetch run again: the earlier copy of the project stays intact throughout,
# the second fetch succeeds and replaces it with what the instrument holds.
# Usage: killed_fetch_test.sh <groovebox-host> <scratch directory>
set -uo pipefail
host=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
fail() { echo "FAILED: $*"; exit 1; }

"$host" example project "$work/content" --number 9 >/dev/null || fail "example content"
"$host" send project "$work/content" --number 9 --simulator --slots "$work/slots" >/dev/null || fail "send"
# Fetched under the project's own UUID, so that verify compares it whole.
uuid=$(sed -n 's:.*<UUID>\(.*\)</UUID>.*:\1:p' "$work/content/project.xml")
[[ -n $uuid ]] || fail "no UUID in the example project"
"$host" fetch project "$work/dest" --number 9 --uuid "$uuid" --simulator --slots "$work/slots" >/dev/null || fail "first fetch"
echo "earlier copy" >"$work/dest/$uuid/marker.txt"
listing() { (cd "$work/dest/$uuid" && find . -type f -exec sha1sum {} + | sort); }
before=$(listing)

killed=0
for attempt in 1 2 3 4 5; do
  "$host" fetch project "$work/dest" --number 9 --uuid "$uuid" --simulator --slots "$work/slots" >/dev/null 2>&1 &
  pid=$!
  # As soon as the first pieces are in the receive folder.
  while kill -0 "$pid" 2>/dev/null && [[ ! -e "$work/dest/tmp/sample0.bin" ]]; do :; done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  if [[ "$(listing)" == "$before" ]]; then
    if [[ -e "$work/dest/tmp" ]]; then
      killed=1
      break
    fi
  else
    # Only a fetch that got as far as its final move may have changed the
    # copy (it may have been killed before it removed the earlier one, which
    # then waits in tmp), and then it holds the new content whole.
    [[ ! -e "$work/dest/$uuid/marker.txt" ]] &&
      "$host" verify project "$work/content" "$work/dest/$uuid" >/dev/null ||
      fail "the earlier copy changed while a fetch was killed (attempt $attempt)"
  fi
  # The fetch ended before the kill, or had ended but for its last steps:
  # start over with the copy it left.
  echo "earlier copy" >"$work/dest/$uuid/marker.txt"
  before=$(listing)
done
[[ $killed == 1 ]] || fail "no fetch could be killed in the middle in 5 attempts"
for name in "$work"/dest/*; do
  case $(basename "$name") in "$uuid" | tmp) ;; *) fail "$(basename "$name") beside the earlier copy" ;; esac
done

# The same fetch again: the leftover receive folder is emptied first.
"$host" fetch project "$work/dest" --number 9 --uuid "$uuid" --simulator --slots "$work/slots" >/dev/null ||
  fail "the fetch after the killed one"
[[ ! -e "$work/dest/tmp" ]] || fail "a receive folder is left after a successful fetch"
[[ ! -e "$work/dest/$uuid/marker.txt" ]] || fail "the earlier copy was not replaced"
"$host" verify project "$work/content" "$work/dest/$uuid" >/dev/null || fail "the fetched project differs"
rm -rf "$work"
echo "killed fetch: ok"
