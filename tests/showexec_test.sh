#!/bin/sh
# Updates on a vfat drive mounted with showexec, as desktop automounters mount sticks: the mount
# gives execute bits to ".exe", ".com" and ".bat" names only, and only as the kernel first reads a
# file, so a file keeps the mode of the name it was created under until it is dropped from memory.
# A build staged the way the example launchers stage it (written under a name ending in ".exe",
# then renamed to Launcher.bin) is installed and starts at once; one written straight into
# Launcher.bin could not start under the launcher's name, and is refused with the previous build
# started; where no build is installed it is installed all the same, and cannot start until the
# kernel reads it again. After a remount (the stick plugged in again) the installed build runs.
#   showexec_test.sh UPDATER OLD_BUILD NEW_BUILD EXAMPLES_DIR
# The image goes in POWER_CUT_DIR (/var/tmp unless set). Needs root, loop devices and a kernel
# with vfat; skips (77) otherwise.
set -u
updater=$1
old=$2
new=$3
examples=$4
exe="Korvanix Launcher 2.0.exe"

if [ "$(id -u)" -ne 0 ]; then echo "skipped: loop mounts need root"; exit 77; fi
tmp=$(mktemp -d "${POWER_CUT_DIR:-/var/tmp}/showexec-XXXXXX")
mnt="$tmp/mnt"
mkdir "$mnt"
cleanup() {
  mountpoint -q "$mnt" && umount -l "$mnt"
  rm -rf "$tmp"
}
trap cleanup EXIT
img="$tmp/stick.img"
truncate -s 64M "$img"
mkfs.vfat "$img" >/dev/null 2>&1 || { echo "skipped: mkfs.vfat failed"; exit 77; }

failed=0
# check OPTIONS HOW BEFORE OUT STARTED AFTER: one update in a fresh install directory.
#   HOW     python or node (staged by that example launcher), copy (straight into Launcher.bin)
#   BEFORE  old (the old build installed) or none
#   OUT     what the updater must print; STARTED the build that must have run (old, new or none)
#   AFTER   the file whose build must be under the launcher's name after a remount, and run
check() {
  options=$1 how=$2 before=$3 out=$4 started=$5 after=$6
  label="$options, $how, $before installed"
  if ! mount -o "loop,$options" "$img" "$mnt" 2>/dev/null; then
    echo "$label: skipped, cannot mount"
    return
  fi
  app="$mnt/app-$how-$before"
  rm -rf "$app"
  mkdir "$app"
  [ "$before" = old ] && cp "$old" "$app/$exe"
  case $how in
    python)
      PYTHONDONTWRITEBYTECODE=1 python3 -c 'import sys; sys.path.insert(0, sys.argv[1])
import launcher; launcher.stage_build(sys.argv[2], sys.argv[3], sys.argv[4])' "$examples" "$app" \
        "$new" "$(sha256sum "$new" | cut -d' ' -f1)" ;;
    node)
      node -e 'require(process.argv[1]).stageBuild(process.argv[2], process.argv[3], process.argv[4])' \
        "$examples/launcher.js" "$app" "$new" "$(sha256sum "$new" | cut -d' ' -f1)" ;;
    copy) cp "$new" "$app/Launcher.bin" ;;
  esac
  # The stick is the user's the mount gives its files to: the updater runs as that user, as the
  # launcher that starts it does (a run trusts only its own user's files, or root's).
  as_owner=""
  case $options in
    *uid=1000*) as_owner="setpriv --reuid=1000 --regid=1000 --clear-groups" ;;
  esac
  got=$(cd "$app" && $as_owner "$updater" 2>&1)
  status=$?
  i=0
  # Status 1: a launcher was started; its report comes within 5 s.
  while [ $status = 1 ] && [ ! -s "$app/launcher.log" ] && [ $i -lt 250 ]; do
    sleep 0.02
    i=$((i + 1))
  done
  ran=$(sed -n 's/^build=\([a-z]*\).*/\1/p' "$app/launcher.log" 2>/dev/null | tr '\n' ' ')
  wrong=""
  [ "$got" = "$(printf '%b' "$out")" ] || wrong="$wrong; printed '$(echo "$got" | tr '\n' ' ')'"
  [ "${ran% }" = "${started#none}" ] || wrong="$wrong; started '${ran% }', not $started"
  [ "$out" = '-1\n-1' ] && ! cmp -s "$new" "$app/Launcher.bin" && wrong="$wrong; the refused build lost"
  umount "$mnt"
  mount -o "loop,$options" "$img" "$mnt"
  cmp -s "$after" "$app/$exe" 2>/dev/null || wrong="$wrong; another build under the launcher's name"
  rm -f "$app/launcher.log"
  (cd "$app" && "./$exe" >/dev/null 2>&1)
  grep -q "^build=" "$app/launcher.log" 2>/dev/null ||
    wrong="$wrong; the launcher does not run after a remount"
  umount "$mnt"
  if [ -n "$wrong" ]; then
    echo "$label: ${wrong#; }"
    failed=$((failed + 1))
  else
    echo "$label: ok"
  fi
}

for options in showexec uid=1000,gid=1000,shortname=mixed,utf8=1,showexec,flush; do
  check "$options" python old '0\n0' new "$new"
  check "$options" copy old '-1\n-1' old "$old"
  check "$options" python none '-1\n0' new "$new"
  check "$options" copy none '-1\n0\nCreateProcess failed (13).' none "$new"
  command -v node >/dev/null && check "$options" node old '0\n0' new "$new"
done
echo "showexec: $failed wrong"
[ $failed -eq 0 ]
