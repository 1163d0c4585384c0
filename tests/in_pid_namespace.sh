#!/bin/sh
# Runs a suite in a PID namespace of its own, with its own /proc, where the machine allows it: the
# updater then finds only the launchers the suite started, and a suite can never end a launcher it
# did not start. sh stays as the namespace's first process, to reap the launchers the updater
# leaves behind when it exits. Elsewhere the suite runs as it is, under CTest's resource lock.
#   in_pid_namespace.sh PROGRAM [ARG]...
if unshare -pf --mount-proc true 2>/dev/null; then
  exec unshare -pf --mount-proc sh -c '"$@"; exit $?' sh "$@"
fi
exec "$@"
