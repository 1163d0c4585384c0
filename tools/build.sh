#!/bin/bash
# Builds update.exe for 32-bit Windows (build/mingw) and for x86-64 Windows (build/mingw64), and
# the native update with its tests (build/native).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"
cmake --preset mingw64 >/dev/null
cmake --build --preset mingw64 -j "$jobs"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"
