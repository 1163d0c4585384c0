#!/bin/bash
# The main job: builds both updaters, then performs a real update in a scratch directory with the
# stand-in launcher, natively and under Wine, showing the directory before and after and what the
# updater printed.
set -euo pipefail
# In a PID namespace of its own, so that no launcher running on this machine can be reached.
[ -n "${UPDATE_OWN_PIDS:-}" ] || exec env UPDATE_OWN_PIDS=1 \
  sh "$(dirname "$0")/../tests/in_pid_namespace.sh" --or-refuse bash "$0" "$@"
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# Whether this host runs 32-bit programs, found out once, by starting one, before anything slow.
no_32bit=
if ! no_32bit=$(bash tools/host_check.sh 32); then
  echo "demo: $no_32bit. The demo shows the native update and the x86-64 update.exe under Wine; the i386 packages installed next may print \"Exec format error\" from their scripts, which is harmless here."
fi
bash tools/setup.sh
echo "Building update.exe (build/mingw, build/mingw64) and the native update (build/native); about a minute..."
bash tools/build.sh >/dev/null
echo
echo "Each update below runs in a scratch install: the stand-in launcher's old build is running,"
echo "its new build is staged as Launcher.bin, and a 16-byte text file stands in for the backup"
echo "an earlier update left. The new build reports how it was started: its arguments, the"
echo "descriptors it got (fds) and its signal state (natively; under Wine both read \"-\", as"
echo "Windows cannot list them). Under Wine the modes are Wine's, given by name: the new build"
echo "gains execute bits as it takes the .exe name, and the backup loses them as Launcher.bk."
echo

exe="Korvanix Launcher 2.0.exe"

# Lists a directory, naming which stand-in build each file is.
show() {
  local dir=$1 old=$2 new=$3 f what
  for f in "$dir"/*; do
    what=""
    cmp -s "$f" "$old" && what="  (old build)"
    cmp -s "$f" "$new" && what="  (new build)"
    printf '    %s %8s  %s%s\n' "$(stat -c %A "$f")" "$(stat -c %s "$f")" "${f##*/}" "$what"
  done
}

# demo TITLE UPDATER OLD_BUILD NEW_BUILD RUNNER...
demo() {
  local title=$1 updater=$2 old=$3 new=$4
  shift 4
  local dir
  dir=$(mktemp -d)
  cp "$old" "$dir/$exe"
  cp "$new" "$dir/Launcher.bin"
  chmod 644 "$dir/Launcher.bin"   # as a download leaves it
  echo "previous backup" >"$dir/Launcher.bk"   # 16 bytes: an earlier update's backup
  echo "== $title: $dir"
  echo "  before (the running launcher is the old build):"
  show "$dir" "$old" "$new"
  (cd "$dir" && rc=0 && { "$@" "./$exe" --linger || rc=$?; } && echo $rc >"$dir.launcher") 2>/dev/null &
  local launcher=$!
  # Up once it says so, within a minute (a Wine prefix's first program can take seconds).
  local waited=0
  while [ ! -s "$dir/linger.log" ]; do
    if [ $waited -ge 1200 ] || ! kill -0 $launcher 2>/dev/null; then
      echo "  the old build did not come up: $title not shown" >&2
      kill $launcher 2>/dev/null
      rm -rf "$dir"
      return 1
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
  rm -f "$dir/linger.log"
  echo "  run (each '>' line is one the updater printed: the backup move's result, then the"
  echo "  replacing move's, 0 done, -1 failed):"
  local status=0
  (cd "$dir" && "$@" "$updater") >"$dir.out" || status=$?
  sed 's/\r$//; s/^/    > /' "$dir.out"
  echo "    exit status $status (1: a launcher was started)"
  wait "$launcher" 2>/dev/null || true
  echo "    the running launcher ended with status $(cat "$dir.launcher") (natively 137: SIGKILL; under Wine 0: TerminateProcess(h, 0))"
  for _ in $(seq 100); do [ -s "$dir/launcher.log" ] && break; sleep 0.05; done
  echo "  after:"
  show "$dir" "$old" "$new"
  echo "  the started launcher reported: $(cat "$dir/launcher.log" 2>/dev/null || echo nothing)"
  echo
  rm -rf "$dir" "$dir.out" "$dir.launcher"
}

demo "native update" "$root/build/native/update" \
  build/native/tests/standin_old build/native/tests/standin_new env

# wine_demo HOST ARCH TITLE BUILD_DIR: an update by BUILD_DIR's update.exe in a prefix of ARCH.
wine_demo() {
  local host=$1 arch=$2 title=$3 dir=$4
  export WINEPREFIX="$root/build/native/wineprefix-$host" WINEARCH=$arch WINEDEBUG=-all
  echo "Bringing up a Windows 10 prefix ($arch) for Wine (about 15 s the first time)..."
  sh tests/wine_server.sh start "$WINEPREFIX" "$arch"
  trap 'sh tests/wine_server.sh stop "$WINEPREFIX" '"$arch" EXIT
  demo "$title" "$root/$dir/update.exe" "$dir/tests/standin_old.exe" "$dir/tests/standin_new.exe" wine
  sh tests/wine_server.sh stop "$WINEPREFIX" "$arch"
  trap - EXIT
}

if [ -z "$no_32bit" ]; then
  wine_demo win32 win32 "the 32-bit update.exe under Wine" build/mingw
fi
if ! no_64bit=$(bash tools/host_check.sh 64); then
  echo "demo: $no_64bit."
  exit 0
fi
# The 64-bit loader itself as `wine` (tests/wine64/wine says why).
PATH="$root/tests/wine64:$PATH" wine_demo x64 win64 "the x86-64 update.exe under Wine" build/mingw64
