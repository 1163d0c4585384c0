#!/bin/bash
# What this host can run of the Windows builds, found out by starting programs, never by reading
# versions or kernel options:
#   bash tools/host_check.sh 32   the 32-bit update.exe: a 32-bit program starts, and Wine's 32-bit
#                                 loader is installed
#   bash tools/host_check.sh 64   the x86-64 update.exe: Wine's 64-bit loader is installed
# Exits 0 where the host can, and otherwise prints one line, the cause and the remedy, and exits 1.
# UPDATE_NO_32BIT=1 makes the 32-bit answer that of a host that runs no 32-bit programs: only the
# tests of this very behaviour set it.
set -u
case ${1:-} in
  32 | 64) ;;
  *) echo "usage: bash tools/host_check.sh 32|64" >&2; exit 2 ;;
esac

if [ "$1" = 32 ]; then
  if [ "${UPDATE_NO_32BIT:-}" = 1 ]; then
    echo "32-bit programs are taken as unable to start here (UPDATE_NO_32BIT=1, set by a test)"
    exit 1
  fi
  # The smallest i386 Linux program: an ELF header, one loadable segment, and exit(0) through
  # int 0x80. A kernel built or booted without 32-bit emulation refuses it with ENOEXEC, and then
  # Wine's 32-bit loader, which starts every 32-bit Windows program, cannot start either.
  dir=$(mktemp -d "${TMPDIR:-/tmp}/host_check.XXXXXX") || exit 1
  trap 'rm -rf "$dir"' EXIT
  printf '\177ELF\1\1\1\0\0\0\0\0\0\0\0\0\2\0\3\0\1\0\0\0\124\200\4\010\64\0\0\0\0\0\0\0\0\0\0\0\64\0\40\0\1\0\0\0\0\0\0\0''\1\0\0\0\0\0\0\0\0\200\4\010\0\200\4\010\135\0\0\0\135\0\0\0\5\0\0\0\0\020\0\0''\270\1\0\0\0\61\333\315\200' >"$dir/i386"
  chmod 755 "$dir/i386"
  if ! error=$("$dir/i386" 2>&1); then
    # A directory that runs nothing refuses it too, for a reason of its own.
    if [ -n "$(findmnt -n -o OPTIONS --target "$dir" 2>/dev/null | grep -w noexec)" ]; then
      echo "cannot tell whether 32-bit programs start: $dir is on a noexec mount; set TMPDIR to another directory"
      exit 1
    fi
    error=${error##*: }
    echo "this host runs no 32-bit programs (a 32-bit test program failed to start: ${error:-status $?}), so the 32-bit update.exe cannot run under Wine; to test it, boot the kernel with ia32_emulation=on"
    exit 1
  fi
  if [ ! -x /usr/lib/wine/wine ]; then
    echo "Wine's 32-bit loader (/usr/lib/wine/wine) is not installed, so the 32-bit update.exe cannot run; install wine and wine32:i386 (bash tools/setup.sh does)"
    exit 1
  fi
else
  if [ ! -x /usr/lib/wine/wine64 ]; then
    echo "Wine's 64-bit loader (/usr/lib/wine/wine64) is not installed, so the x86-64 update.exe cannot run; install wine and wine64 (bash tools/setup.sh does)"
    exit 1
  fi
fi
exit 0
