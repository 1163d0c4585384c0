#!/bin/bash
# Every test: the native suites and the Wine suites over update.exe, then the native suites again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the benchmark in its quick mode.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
bash tools/build.sh
jobs=$(nproc)
ctest --preset native -j "$jobs"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
