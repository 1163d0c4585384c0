#!/bin/bash
# Every test: the native suites and the Wine suites over update.exe, then the native suites again
# under AddressSanitizer and UndefinedBehaviorSanitizer. --help tells the rest.
set -euo pipefail

# Arguments first, with the shell's own built-ins only: --help and a wrong argument run nothing.
usage='Usage: bash tools/test.sh [--label LABEL]

Installs what is missing (as root), builds both updaters and their tests, and runs every suite:
the native preset (native, Wine and the checks), then the sanitizer preset.

  --label LABEL  after the same install and build, run only the suites of the native preset
                 that carry that CTest label (unit, linux, wine, win32, win64, vm, root, slow,
                 checks); the sanitizer preset is left out
  --help         print this and run nothing'

label=
while [ $# -gt 0 ]; do
  case "$1" in
    --help | -h) printf '%s\n' "$usage"; exit 0 ;;
    --label)
      [ $# -ge 2 ] || { printf 'tools/test.sh: --label needs a label\n' >&2; exit 2; }
      label=$2
      shift 2
      ;;
    *) printf 'tools/test.sh: unknown argument: %s\n%s\n' "$1" "$usage" >&2; exit 2 ;;
  esac
done

here=${0%/*}
[ "$here" = "$0" ] && here=.
cd "$here/.."

bash tools/setup.sh
bash tools/build.sh
jobs=$(nproc)
if [ -n "$label" ]; then
  exec ctest --preset native -j "$jobs" -L "$label"
fi
ctest --preset native -j "$jobs"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
