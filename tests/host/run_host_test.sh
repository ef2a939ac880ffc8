#!/usr/bin/env bash
# A host application's view of an installed tree. Installs the build into a
# fresh prefix outside the build tree, then for each library builds its host
# program with that library's pkg-config name only and runs it with an empty
# LD_LIBRARY_PATH; the same programs built with CMake's find_package; the
# installed programs started with no LD_LIBRARY_PATH; and, after the tree has
# been moved, its pkg-config files name the new place.
# A host that sends and fetches over the TCP link (quiet_host.c) finds
# nothing of the libraries on its standard output; pkg-config --cflags works
# with only the installed tree's folder to search.
# usage: run_host_test.sh BUILD_DIR CC SOURCE_DIR [SANITIZER_FLAGS [CONTENT_SERVER]]
set -euo pipefail
build_dir=$1 cc=$2 here=$3 san_flags=${4:-} content_server=${5:-}
unset LD_LIBRARY_PATH PKG_CONFIG_PATH
scratch=$(mktemp -d "${TMPDIR:-/tmp}/groovebox-host-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
libraries=(hollin carrow praxen tolvane whistan)

fail() {
  echo "host test: $*" >&2
  exit 1
}

cmake --install "$build_dir" --prefix "$prefix" >/dev/null

# Builds and runs each host program against the tree at $1.
build_and_run() {
  local tree=$1 out=$scratch/bin lib
  mkdir -p "$out"
  local pc_dir
  pc_dir=$(dirname "$(find "$tree" -name carrow.pc | head -1)")
  for lib in "${libraries[@]}"; do
    local flags
    flags=$(PKG_CONFIG_PATH=$pc_dir pkg-config --cflags --libs "$lib") || fail "pkg-config $lib failed"
    [[ $flags == *"$tree"* ]] || fail "$lib.pc does not name $tree: $flags"
    # shellcheck disable=SC2086
    "$cc" -std=c99 -pedantic -Wall -Wextra -Werror $san_flags "$here/${lib}_host.c" -o "$out/${lib}_host" $flags
    LD_LIBRARY_PATH= "$out/${lib}_host" || fail "$lib host program failed (tree $tree)"
  done
  rm -rf "$out"
}

build_and_run "$prefix"

# Only the tree's own folder searched: the system's .pc files (libxml-2.0
# among them) are out of sight, and the headers need none of them.
for lib in "${libraries[@]}"; do
  PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH= pkg-config --cflags "$lib" >/dev/null ||
    fail "pkg-config --cflags $lib needs more than the installed tree"
done

# Nothing of the libraries on a host's standard output, across a send and a
# fetch, with every line asked for (RAV_LOG=debug): in the host's callback
# with their levels, or on standard error.
if [[ -n $content_server ]]; then
  quiet=$scratch/quiet_host
  # shellcheck disable=SC2046,SC2086
  "$cc" -std=c99 -pedantic -Wall -Wextra -Werror $san_flags "$here/quiet_host.c" -o "$quiet" \
    $(PKG_CONFIG_PATH=$prefix/lib/pkgconfig pkg-config --cflags --libs carrow hollin tolvane) -lpthread
  LD_LIBRARY_PATH= "$prefix/bin/groovebox-host" example sound "$scratch/sound" --number 300 >/dev/null
  coproc server { "$content_server"; }
  read -r serving address <&"${server[0]}" || fail "the content server did not start"
  [[ $serving == serving ]] || fail "the content server said \"$serving $address\""
  port=${address##*:}
  for way in callback --stderr; do
    args=()
    [[ $way == --stderr ]] && args=(--stderr)
    rm -rf "$scratch/fetched"
    mkdir -p "$scratch/fetched"
    RAV_LOG=debug LD_LIBRARY_PATH= "$quiet" "${args[@]}" "$scratch/sound" "$scratch/fetched" "$port" \
      >"$scratch/stdout" 2>"$scratch/stderr" || { cat "$scratch/stderr" >&2; fail "quiet host ($way) failed"; }
    [[ ! -s $scratch/stdout ]] ||
      fail "the libraries wrote $(wc -c <"$scratch/stdout") bytes on the host's standard output ($way): $(head -c 300 "$scratch/stdout")"
    [[ -n $(find "$scratch/fetched" -name sound.xml) ]] || fail "nothing was fetched ($way)"
  done
  grep -q '^\[hollin\] ' "$scratch/stderr" || fail "no line of libhollin on standard error with RAV_LOG=debug"
  grep -q '^\[rav.uzovid.carrow:Transfer\] ### ' "$scratch/stderr" || fail "no error line of libcarrow on standard error"
  # RAV_LOG unset: the errors alone.
  rm -rf "$scratch/fetched" && mkdir -p "$scratch/fetched"
  env -u RAV_LOG LD_LIBRARY_PATH= "$quiet" --stderr "$scratch/sound" "$scratch/fetched" "$port" \
    >"$scratch/stdout" 2>"$scratch/stderr" || { cat "$scratch/stderr" >&2; fail "quiet host (default log) failed"; }
  [[ ! -s $scratch/stdout ]] || fail "the libraries wrote on standard output with the default log"
  grep -q '^\[rav.uzovid.carrow:Transfer\] ### ' "$scratch/stderr" || fail "the default log hides errors"
  if grep -v '\] ### ' "$scratch/stderr" | grep -q '^\['; then
    fail "the default log shows more than errors: $(grep -v '\] ### ' "$scratch/stderr" | head -3)"
  fi
  exec {server[1]}>&-
  wait "$server_PID" || true
fi

# The installed programs find their libraries beside them.
LD_LIBRARY_PATH= "$prefix/bin/groovebox-host" --version >/dev/null || fail "installed groovebox-host does not start"
LD_LIBRARY_PATH= "$prefix/bin/groovebox-record" --help >/dev/null || fail "installed groovebox-record does not start"

# CMake users: find_package(Groovebox) with the imported targets.
consumer=$scratch/cmake-consumer
cmake -S "$here/cmake_consumer" -B "$consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$san_flags" -DCMAKE_EXE_LINKER_FLAGS="$san_flags" >/dev/null
cmake --build "$consumer" >/dev/null
for lib in "${libraries[@]}"; do
  LD_LIBRARY_PATH= "$consumer/${lib}_host" || fail "$lib host program built with CMake failed"
done

# A tree that was moved still describes itself.
mv "$prefix" "$scratch/moved"
build_and_run "$scratch/moved"
LD_LIBRARY_PATH= "$scratch/moved/bin/groovebox-host" --version >/dev/null || fail "moved groovebox-host does not start"
echo "host test: ok"
