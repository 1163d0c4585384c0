#!/bin/sh
# Brings a Wine prefix of the test suites up, or takes it down.
#   wine_server.sh start PREFIX [ARCH]   create PREFIX if needed, keep a wineserver running for it
#   wine_server.sh stop PREFIX [ARCH]    stop that wineserver
# ARCH is win32 (the default) or win64, and is pinned: with Debian's wine64 installed, a prefix
# made without it would be 64-bit. A new prefix is a copy of the template of its architecture
# (made once, beside the prefix, reporting Windows 10 as users' do), its files hard links to the
# template's, so that the prefixes cost little room; but its registry files are its own. The
# wineserver writes a registry file that has more than one link in place, so a shared one would
# take every prefix's changes at once, several servers writing it side by side (seen: a
# system.reg cut to 16 KB, after which Node.js for Windows failed in every prefix).
set -eu
WINEPREFIX=$2
WINEARCH=${3:-win32}
WINEDEBUG=-all
# No Mono or Gecko: the prefix must come up without asking for downloads.
WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES
template=$(dirname "$WINEPREFIX")/wine-template-$WINEARCH

# Every program's output goes nowhere here, or it would hold the test runner's pipe open.
make_template() {
  [ -d "$template/drive_c/windows/system32" ] && return 0
  rm -rf "$template.new"
  mkdir -p "$template.new"
  WINEPREFIX=$template.new wineboot -i </dev/null >/dev/null 2>&1
  WINEPREFIX=$template.new wine reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f \
    </dev/null >/dev/null 2>&1
  WINEPREFIX=$template.new wineserver -w
  mv "$template.new" "$template"
  for other in "$(dirname "$template")"/wine-template-win32 "$(dirname "$template")"/wine-template-win64; do
    if [ "$other" != "$template" ] && [ -d "$other/drive_c" ]; then
      hardlink -q -t -O "$other" "$template" >/dev/null 2>&1 || true
    fi
  done
}

case $1 in
  start)
    if [ ! -d "$WINEPREFIX/drive_c/windows/system32" ]; then
      # Suites start their prefixes side by side: one makes the template, the others wait.
      mkdir -p "$(dirname "$WINEPREFIX")"
      exec 9>"$(dirname "$WINEPREFIX")/wine-template.lock"
      flock 9
      make_template
      flock -u 9
      exec 9>&-
      rm -rf "$WINEPREFIX"
      cp -al "$template" "$WINEPREFIX"
      for reg in "$template"/*.reg; do
        cp --remove-destination "$reg" "$WINEPREFIX/${reg##*/}"
      done
    fi
    # A persistent server spares every run the server's start-up. It answers 2 when one is up
    # already; that one stays, since it was started the same way.
    wineserver -p </dev/null >/dev/null 2>&1 || [ $? -eq 2 ]
    # Booting starts the prefix's services now, with their output going nowhere; started later by
    # the first program of a test, they would inherit its output and hold the runner's pipe open.
    wineboot </dev/null >/dev/null 2>&1
    ;;
  stop)
    wineserver -k 2>/dev/null || true
    ;;
  *)
    echo "usage: $0 start|stop PREFIX [ARCH]" >&2
    exit 2
    ;;
esac
