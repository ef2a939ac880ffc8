#!/usr/bin/env bash
# Installs the build into its prefix, compiles the C99 host program against
# the installed headers and libraries through pkg-config, and runs it.
set -euo pipefail
build_dir=$1 prefix=$2 cc=$3 source=$4 san_flags=${5:-}

cmake --install "$build_dir" >/dev/null
pc_dir=$(dirname "$(find "$prefix" -name carrow.pc | head -1)")
export PKG_CONFIG_PATH="$pc_dir${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
lib_dir=$(pkg-config --variable=libdir carrow)

out="$build_dir/tests/host/host_flow"
# shellcheck disable=SC2086
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror $san_flags "$source" -o "$out" \
  $(pkg-config --cflags --libs hollin carrow praxen tolvane whistan)
LD_LIBRARY_PATH="$lib_dir" "$out"
