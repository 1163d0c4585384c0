#!/bin/sh
# Runs a suite where this host can run the Windows build it needs, and otherwise reports it to
# CTest as skipped (77), with the reason:
#   on_host.sh NEED... -- COMMAND...
# NEED is 32 (the 32-bit update.exe, or any 32-bit program) or 64 (the x86-64 update.exe under
# Wine's 64-bit loader), asked of tools/host_check.sh, which starts a program to find out.
here=$(dirname "$0")
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  if ! reason=$(bash "$here/../tools/host_check.sh" "$1"); then
    echo "Skipped: $reason"
    exit 77
  fi
  shift
done
[ $# -gt 1 ] || { echo "usage: on_host.sh NEED... -- COMMAND..." >&2; exit 2; }
shift
exec "$@"
