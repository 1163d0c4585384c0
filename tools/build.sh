#!/bin/bash
# Builds update.exe (build/mingw) and the native update with its tests (build/native).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs"
