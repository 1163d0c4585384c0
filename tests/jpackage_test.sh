#!/bin/sh
# A launcher shipped as a jpackage app (Debian's JDK), its native launcher under the launcher's
# name: it starts the updater as docs/integrating.md says (_JPACKAGE_LAUNCHER taken out of the
# updater's environment), and the launcher the updater starts runs the app again, three times of
# three. Started with the app's environment as it is, the new launcher acts as the bare java
# command and the app does not come back; that is printed for comparison.
#   jpackage_test.sh SOURCE_DIR UPDATER   (exit 77: no jpackage)
set -eu
src=$1
updater=$2
command -v jpackage >/dev/null || { echo "jpackage: not installed (default-jdk-headless), skipped"; exit 77; }
exe="Korvanix Launcher 2.0.exe"
tmp=$(mktemp -d)
# Ends every process working in directory $1: the app, wherever the test left it.
end_in() {
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/cwd" 2>/dev/null)" = "$1" ] && kill -KILL "${p#/proc/}" 2>/dev/null
  done
  return 0
}
trap 'for d in "$tmp"/app-*/bin; do end_in "$d"; done; rm -rf "$tmp"' EXIT

mkdir "$tmp/classes" "$tmp/input"
javac -d "$tmp/classes" "$src/tests/clients/JpackageLauncher.java"
jar --create --file "$tmp/input/app.jar" --main-class JpackageLauncher -C "$tmp/classes" .
jpackage --type app-image --input "$tmp/input" --main-jar app.jar --name korvanix \
  --dest "$tmp/image" >/dev/null

# One update in a fresh copy of the app image; prints how many times the app came up.
update_once() {
  how=$1
  app="$tmp/app-$how"
  rm -rf "$app"
  cp -a "$tmp/image/korvanix" "$app"
  bin="$app/bin"
  mv "$bin/korvanix" "$bin/$exe"
  cp "$app/lib/app/korvanix.cfg" "$app/lib/app/$exe.cfg"
  cp "$bin/$exe" "$bin/Launcher.bin"   # the new build: a jpackage launcher as well
  cp "$updater" "$bin/update"
  (cd "$bin" && exec "./$exe") >/dev/null 2>&1 &
  i=0
  while [ ! -s "$bin/app.log" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
  printf '%s%s' "$([ "$how" = plain ] && echo plain:)" "$bin/update" >"$bin/start-updater"
  # The update, then the app's second start, or none: at most 20 s.
  i=0
  while [ "$(grep -c up "$bin/app.log")" -lt 2 ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
  [ -e "$bin/done" ] || { echo "no update ran" >&2; exit 1; }
  grep -c up "$bin/app.log"
  end_in "$bin"
}

for round in 1 2 3; do
  ups=$(update_once documented)
  echo "jpackage, round $round: the app came up $ups times (2: it came back after the update)"
  [ "$ups" = 2 ] || { echo "FAIL: the new launcher did not run the app" >&2; exit 1; }
done
echo "jpackage, with the app's environment as it is: the app came up $(update_once plain) time(s)"
