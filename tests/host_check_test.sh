#!/bin/sh
# The host check's answers as the suites meet them (tests/on_host.sh): a suite that needs what the
# host cannot run is skipped (77) with the reason on its first line; one that can run keeps its own
# status, a failure included, so that no skip can hide one. The answer of a host that runs no
# 32-bit programs is simulated with UPDATE_NO_32BIT=1 where the host runs them; the VM
# (vm_file_systems.sh) checks the other answer on a kernel that does.
#   host_check_test.sh
set -u
here=$(dirname "$0")
fail=0
check() {  # check WHAT EXPECTED_STATUS EXPECTED_FIRST_LINE_PREFIX COMMAND...
  what=$1 want=$2 prefix=$3
  shift 3
  out=$("$@" 2>&1)
  got=$?
  first=$(printf '%s\n' "$out" | head -1)
  case $first in
    "$prefix"*) line_ok=1 ;;
    *) line_ok=0 ;;
  esac
  if [ "$got" -eq "$want" ] && [ $line_ok -eq 1 ]; then
    echo "ok: $what"
  else
    echo "FAIL: $what: status $got (wanted $want), output: $out"
    fail=1
  fi
}

check "a 32-bit suite on a host taken to run no 32-bit programs is skipped, with the reason" \
  77 "Skipped: 32-bit programs are taken as unable to start here (UPDATE_NO_32BIT=1" \
  env UPDATE_NO_32BIT=1 sh "$here/on_host.sh" 32 -- echo ran
check "so is one that needs 32 and 64" 77 "Skipped: 32-bit programs are taken" \
  env UPDATE_NO_32BIT=1 sh "$here/on_host.sh" 32 64 -- echo ran
if bash "$here/../tools/host_check.sh" 32 >/dev/null; then
  check "a 32-bit suite that runs here and fails still fails" 3 "" \
    sh "$here/on_host.sh" 32 -- sh -c 'exit 3'
else
  reason=$(bash "$here/../tools/host_check.sh" 32)
  check "a 32-bit suite here is skipped, with the reason" 77 "Skipped: $reason" \
    sh "$here/on_host.sh" 32 -- echo ran
fi
if bash "$here/../tools/host_check.sh" 64 >/dev/null; then
  check "a 64-bit suite that runs and fails still fails, whatever the 32-bit answer" 3 "" \
    env UPDATE_NO_32BIT=1 sh "$here/on_host.sh" 64 -- sh -c 'exit 3'
  check "and one that passes passes" 0 "ran" env UPDATE_NO_32BIT=1 sh "$here/on_host.sh" 64 -- echo ran
fi
exit $fail
