#!/bin/sh
# The example launchers, uses of the libraries, run from their own usage lines, as an integrator
# tries them: each stages a build into a scratch install with its checksum and starts the updater,
# which swaps it in and starts it; so does a relative install directory with the download already
# under the staging name, the result lines in the install's Launcher.bin.result; a wrong checksum,
# no checksum and a missing updater are refused with a message and stage nothing; a leftover
# temporary file is gone afterwards.
#   examples_test.sh SOURCE_DIR UPDATER OLD_STANDIN NEW_STANDIN
set -eu
src=$1
updater=$2
old=$3
new=$4
exe="Korvanix Launcher 2.0.exe"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sum=$(sha256sum "$new" | cut -d' ' -f1)
fail() { echo "FAIL: $*" >&2; exit 1; }

# The new build's report, waited for at most 10 s.
started() {
  i=0
  while [ $i -lt 200 ]; do
    grep -q "^build=new" "$1/launcher.log" 2>/dev/null && return 0
    sleep 0.05
    i=$((i + 1))
  done
  return 1
}

install() {
  rm -rf "$tmp/app"
  mkdir "$tmp/app"
  cp "$old" "$tmp/app/$exe"
  cp "$updater" "$tmp/app/update"
}

for runtime in python node; do
  case $runtime in
    python) launch() { python3 "$src/examples/launcher.py" "$@"; } ;;
    node)
      command -v node >/dev/null || { echo "node: not installed, skipped"; continue; }
      launch() { node "$src/examples/launcher.js" "$@"; } ;;
  esac
  echo "== $runtime: the usage line, with the checksum"
  install
  : >"$tmp/app/Launcher.bin.part.exe"  # an earlier attempt's leftover
  launch "$tmp/app" "$new" "$sum" || fail "$runtime: the update was not started"
  started "$tmp/app" || fail "$runtime: the new build did not start"
  cmp -s "$tmp/app/$exe" "$new" || fail "$runtime: the new build is not in place"
  [ ! -e "$tmp/app/Launcher.bin.part.exe" ] || fail "$runtime: the temporary file is left"

  echo "== $runtime: a relative install directory, the download under the staging name, a version"
  install
  cp "$new" "$tmp/app/Launcher.bin.part.exe"
  (cd "$tmp" && launch app app/Launcher.bin.part.exe "$sum" 2.0) ||
    fail "$runtime: the update was not started"
  started "$tmp/app" || fail "$runtime: the new build did not start from a relative directory"
  cmp -s "$tmp/app/$exe" "$new" || fail "$runtime: the download under the staging name was lost"
  result=$tmp/app/Launcher.bin.result
  i=0
  while [ "$(cat "$result" 2>/dev/null)" != "$(printf '0\n0')" ] && [ $i -lt 200 ]; do
    sleep 0.05
    i=$((i + 1))
  done
  [ "$(cat "$result")" = "$(printf '0\n0')" ] || fail "$runtime: result: $(cat "$result")"
  [ "$(head -1 "$tmp/app/Launcher.bin.version")" = 2.0 ] || fail "$runtime: the version not noted"

  echo "== $runtime: refusals"
  for args in "$new 0000" "$new" "/nonexistent/build $sum"; do
    install
    # shellcheck disable=SC2086
    if launch "$tmp/app" $args 2>"$tmp/err"; then fail "$runtime: accepted $args"; fi
    [ -s "$tmp/err" ] || fail "$runtime: refused $args without a word"
    [ ! -e "$tmp/app/Launcher.bin" ] || fail "$runtime: staged a build for $args"
    [ ! -e "$tmp/app/Launcher.bin.part.exe" ] || fail "$runtime: left its temporary file"
  done
  install
  rm "$tmp/app/update"
  if launch "$tmp/app" "$new" "$sum" 2>"$tmp/err"; then fail "$runtime: no updater, no error"; fi
  grep -q "updater was not started" "$tmp/err" || fail "$runtime: $(cat "$tmp/err")"
done
echo "the example launchers: every usage line held"
