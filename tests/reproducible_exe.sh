#!/bin/sh
# Builds update.exe once more from scratch, in a copy of the tree, with the recipe
# docs/integrating.md gives for building it alone, and compares it byte for byte with the one
# under test: the link carries no timestamp and the output no path of its build.
#   reproducible_exe.sh SOURCE_DIR EXE
set -eu
src=$1
exe=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/src"
tar -C "$src" --exclude=./build --exclude=./dist --exclude=./.git -cf - . | tar -C "$tmp/src" -xf -
cd "$tmp/src"
# The recipe, as written.
cmake --preset mingw -DUPDATE_TESTS=OFF >/dev/null
cmake --build build/mingw --target update >/dev/null
if cmp "$exe" build/mingw/update.exe; then
  echo "update.exe rebuilt byte-identical ($(wc -c <"$exe") bytes)"
else
  echo "update.exe differs between two builds" >&2
  exit 1
fi
