#!/bin/sh
# Runs a program in a PID namespace of its own, with its own /proc, where the machine allows it:
# the updater then finds only the launchers the program started, and can never end a launcher it
# did not start. sh stays as the namespace's first process, to reap the launchers the updater
# leaves behind when it exits. The one way the suites, the demo and the benchmark keep to their
# own processes.
#   in_pid_namespace.sh [--or-refuse] PROGRAM [ARG]...
# Where no namespace can be had, the program runs as it is: the suites then run under CTest's
# resource lock; with --or-refuse (the demo, the benchmark), it is refused while a launcher runs.
refuse=
if [ "${1:-}" = --or-refuse ]; then
  refuse=1
  shift
fi
if unshare -pf --mount-proc true 2>/dev/null; then
  exec unshare -pf --mount-proc sh -c '"$@"; exit $?' sh "$@"
fi
if [ -n "$refuse" ]; then
  for exe in /proc/[0-9]*/exe; do
    if [ "$(basename "$(readlink "$exe" 2>/dev/null)" 2>/dev/null)" = "Korvanix Launcher 2.0.exe" ]; then
      echo "$1: a launcher runs (${exe%/exe}) and no PID namespace can be had: refusing" >&2
      exit 1
    fi
  done
fi
exec "$@"
