#!/bin/sh
# Builds update.exe once more from scratch, elsewhere, and compares it byte for byte with the one
# under test: the link carries no timestamp and the output no path of its build.
#   reproducible_exe.sh SOURCE_DIR EXE
set -eu
src=$1
exe=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake -S "$src" -B "$tmp" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/i686-w64-mingw32.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$tmp" --target update -j "$(nproc)" >/dev/null
if cmp "$exe" "$tmp/update.exe"; then
  echo "update.exe rebuilt byte-identical ($(wc -c <"$exe") bytes)"
else
  echo "update.exe differs between two builds" >&2
  exit 1
fi
