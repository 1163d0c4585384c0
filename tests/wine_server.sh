#!/bin/sh
# Brings the Wine prefix of the test suites up, or takes it down.
#   wine_server.sh start PREFIX   create PREFIX if needed, keep a wineserver running for it
#   wine_server.sh stop PREFIX    stop that wineserver
set -eu
WINEPREFIX=$2
WINEDEBUG=-all
# No Mono or Gecko: the prefix must come up without asking for downloads.
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
case $1 in
  start)
    mkdir -p "$WINEPREFIX"
    # A persistent server spares every run the server's start-up. It answers 2 when one is up
    # already; that one stays, since it was started the same way.
    # Its output goes nowhere, or it would hold the test runner's pipe open.
    wineserver -p </dev/null >/dev/null 2>&1 || [ $? -eq 2 ]
    # Booting starts the prefix's services now, with their output going nowhere; started later by
    # the first program of a test, they would inherit its output and hold the runner's pipe open.
    if [ ! -d "$WINEPREFIX/drive_c/windows/system32" ]; then
      wineboot -i </dev/null >/dev/null 2>&1
    else
      wineboot </dev/null >/dev/null 2>&1
    fi
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
