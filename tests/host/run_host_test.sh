#!/usr/bin/env bash
# A host application's view of an installed tree. Installs the build into a
# fresh prefix outside the build tree, then for each library builds its host
# program with that library's pkg-config name only and runs it with an empty
# LD_LIBRARY_PATH; the same programs built with CMake's find_package; the
# installed programs started with no LD_LIBRARY_PATH; and, after the tree has
# been moved, its pkg-config files name the new place.
# usage: run_host_test.sh BUILD_DIR CC SOURCE_DIR [SANITIZER_FLAGS]
set -euo pipefail
build_dir=$1 cc=$2 here=$3 san_flags=${4:-}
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
