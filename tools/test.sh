#!/bin/bash
# Every test: the native suites and the Wine suites over update.exe, then the native suites again
# under AddressSanitizer and UndefinedBehaviorSanitizer. --help tells the rest.
set -euo pipefail

# Arguments first, with the shell's own built-ins only: --help and a wrong argument run nothing.
usage='Usage: bash tools/test.sh [--label LABEL]... [--exclude-label LABEL]...

Installs what is missing (as root), builds the updaters and their tests, and runs every suite:
the native preset (native, Wine and the checks), then the sanitizer preset (docs/testing.md
gives the time of each on 2 cores).

  --label LABEL          after the same install and build, run only the suites of the native
                         preset that carry that CTest label (the whole label: win32 is not win64);
                         the sanitizer preset is left out. Given twice, a suite with either.
  --exclude-label LABEL  leave out the suites with that label, likewise (the sanitizer preset
                         too). --exclude-label slow runs everything but the fault campaigns and
                         the VM, which are most of the time.
  --help                 print this and run nothing

The labels, and what the suites of each take:
  unit    the parsers and the run over fake leaves, no process: seconds
  linux   the native build, in PID namespaces of their own: minutes, most of them slow
  wine    update.exe under Wine, on the hosts below: minutes, most of them slow
  win32   the 32-bit update.exe on a 32-bit Windows
  win64   the 32-bit update.exe on a 64-bit Windows (WoW64)
  x64     the x86-64 update.exe on a 64-bit Windows
  vm      the kernel'"'"'s FAT drivers in a VM: minutes
  root    loop devices and mounts (skipped without root)
  slow    the fault campaigns and the VM: minutes each
  checks  the exe files, the docs and their recipes, the guarantees, the format: a minute

A host that runs no 32-bit programs (its kernel built or booted without 32-bit emulation) cannot
run the 32-bit update.exe under Wine: its suites are reported skipped, with the reason, and the
x86-64 update.exe takes the fault campaign instead.'

labels=()
excluded=()
while [ $# -gt 0 ]; do
  case "$1" in
    --help | -h) printf '%s\n' "$usage"; exit 0 ;;
    --label | --exclude-label)
      [ $# -ge 2 ] || { printf 'tools/test.sh: %s needs a label\n' "$1" >&2; exit 2; }
      if [ "$1" = --label ]; then labels+=("$2"); else excluded+=("$2"); fi
      shift 2
      ;;
    *) printf 'tools/test.sh: unknown argument: %s\n%s\n' "$1" "$usage" >&2; exit 2 ;;
  esac
done

here=${0%/*}
[ "$here" = "$0" ] && here=.
cd "$here/.."

# Whether this host runs 32-bit programs, found out once, by starting one, before anything slow.
if ! no_32bit=$(bash tools/host_check.sh 32); then
  printf 'tools/test.sh: %s. Its suites are reported skipped; the i386 packages installed next may print "Exec format error" from their scripts, which is harmless here.\n' "$no_32bit"
fi

# CTest takes a label as a regular expression: each is matched whole, and several as one.
label_regex() {
  local regex= l
  for l in "$@"; do regex+="${regex:+|}$l"; done
  printf '^(%s)$' "$regex"
}
selection=()
[ ${#labels[@]} -gt 0 ] && selection+=(-L "$(label_regex "${labels[@]}")")
[ ${#excluded[@]} -gt 0 ] && selection+=(-LE "$(label_regex "${excluded[@]}")")

bash tools/setup.sh
bash tools/build.sh
jobs=$(nproc)

# The suites a host check skipped (tests/on_host.sh prints "Skipped: REASON"), in one line a
# reason, from the log of the CTest run in the build tree $1.
say_skipped() {
  awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
       /^Skipped: / { sub(/^Skipped: /, ""); if (!($0 in names)) order[++n] = $0
                      names[$0] = names[$0] (names[$0] == "" ? "" : ", ") name }
       END { for (i = 1; i <= n; i++) printf "tools/test.sh: skipped on this host: %s: %s\n", names[order[i]], order[i] }' \
    "$1/Testing/Temporary/LastTest.log" 2>/dev/null || true
}

status=0
ctest --preset native -j "$jobs" "${selection[@]}" || status=$?
say_skipped build/native
if [ ${#labels[@]} -eq 0 ]; then
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs"
  ctest --preset asan -j "$jobs" "${selection[@]}" || status=$?
fi
exit $status
