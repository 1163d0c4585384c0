#!/bin/sh
# What the disk of a real file system holds if the power fails right after an update: on loop-
# mounted images (ext4, xfs and btrfs unless others are named: vfat, vfat-showexec, fat32 and
# exfat, for a kernel that has their drivers), with
# 40 other files in the install directory, the old build is made durable, a 1 MiB staged build written
# without a sync, the updater run, an unrelated file synced on the same file system (any other
# program's fsync commits the journal), and the image copied as the disk holds it then. The copy,
# mounted (its journal replays as at the first boot after the cut), must hold the new build
# complete and executable under the launcher's name, the old one as the backup, and "done" only
# with the new build in place. With the updater's syncs taken out (each fsync failed by the fault
# injector before it is made), some file system must show the broken install this guards against.
#   power_cut_test.sh UPDATER OLD_BUILD NEW_BUILD SYSCALL_FAULT [FS...]
# An UPDATER ending in ".exe" is update.exe, run with wine (WINEPREFIX set, its server up), with
# its syncs only: the injector faults the native build's calls.
# The images go in POWER_CUT_DIR (/var/tmp unless set). Needs root and loop devices; skips (77)
# where it cannot mount an image.
set -u
updater=$1
old=$2
new=$3
injector=$4
shift 4
types=${*:-ext4 xfs btrfs}
exe="Korvanix Launcher 2.0.exe"

if [ "$(id -u)" -ne 0 ]; then echo "skipped: loop mounts need root"; exit 77; fi
tmp=$(mktemp -d "${POWER_CUT_DIR:-/var/tmp}/power-cut-XXXXXX")
mnt="$tmp/mnt"
mkdir "$mnt"
cleanup() {
  mountpoint -q "$mnt" && umount -l "$mnt"
  rm -rf "$tmp"
}
trap cleanup EXIT

# The staged build: the new stand-in grown to 1 MiB with random bytes, which an ELF ignores.
build="$tmp/new-1m"
cp "$new" "$build"
head -c $((1048576 - $(stat -c %s "$new"))) /dev/urandom >>"$build"

# Waits, at most 5 seconds, until the launcher a run started has written its report in DIR.
wait_report() {
  i=0
  while [ ! -s "$1/launcher.log" ] && [ $i -lt 250 ]; do
    sleep 0.02
    i=$((i + 1))
  done
}

mkfs_for() {
  case $1 in
    ext4) echo "mkfs.ext4 -q -F" ;;
    xfs) echo "mkfs.xfs -q -f" ;;
    btrfs) echo "mkfs.btrfs -q -f" ;;
    vfat | vfat-showexec) echo "mkfs.vfat" ;;
    fat32) echo "mkfs.vfat -F 32" ;;
    exfat) echo "mkfs.exfat" ;;
  esac
}

# FAT16 for the small volumes of sticks; the others as large as they need.
size_for() {
  case $1 in
    vfat | vfat-showexec) echo 64M ;;
    *) echo 320M ;;
  esac
}

# vfat-showexec: as desktop automounters mount sticks, execute bits for ".exe" names only.
options_for() {
  case $1 in
    vfat-showexec) echo "loop,showexec" ;;
    *) echo "loop" ;;
  esac
}

# cut FS SYNCS: prints what the copy holds, "ok" or what is wrong; returns 1 where it is wrong,
# 77 where the file system cannot be tried here.
cut() {
  fs=$1
  syncs=$2
  img="$tmp/$fs.img"
  copy="$tmp/$fs-copy.img"
  rm -f "$img" "$copy"
  truncate -s "$(size_for "$fs")" "$img"
  mkfs=$(mkfs_for "$fs")
  command -v "${mkfs%% *}" >/dev/null || { echo "$fs: skipped, ${mkfs%% *} missing"; return 77; }
  $mkfs "$img" >/dev/null 2>&1 || { echo "$fs: skipped, mkfs failed"; return 77; }
  mount -o "$(options_for "$fs")" "$img" "$mnt" 2>/dev/null ||
    { echo "$fs: skipped, cannot mount"; return 77; }
  app="$mnt/app"
  mkdir "$app"
  for i in $(seq 40); do echo "$i" >"$app/other-$i"; done
  cp "$old" "$app/$exe"
  chmod 755 "$app/$exe" 2>/dev/null  # FAT keeps no mode: its mount gives one
  sync -f "$app"
  # Staged as the example launchers stage it: created under an ".exe" name, which showexec gives
  # execute bits, then renamed.
  dd if="$build" of="$app/Launcher.bin.part.exe" bs=64k status=none
  mv "$app/Launcher.bin.part.exe" "$app/Launcher.bin"
  if [ "${updater%.exe}" != "$updater" ]; then
    (cd "$app" && wine "$updater" >/dev/null 2>&1)
    status=$?
    [ $status != 1 ] || wait_report "$app"
  elif [ "$syncs" = with ]; then
    (cd "$app" && "$updater" >/dev/null)
    status=$?
  else
    (cd "$app" && "$injector" --fault=fsync:0:error=5 --fault=syncfs:0:error=5 -- "$updater" \
      >/dev/null)
    status=$?
  fi
  dd if=/dev/zero of="$mnt/unrelated" bs=4k count=1 conv=fsync status=none
  cp --sparse=always "$img" "$copy"
  # Status 1: a launcher was started, and exits once it has reported.
  if [ $status = 1 ]; then
    wait_report "$app"
    sleep 0.05
  fi
  umount "$mnt" 2>/dev/null || umount -l "$mnt"
  mount -o "$(options_for "$fs")" "$copy" "$mnt" 2>/dev/null ||
    { echo "$fs: the copy does not mount"; return 1; }
  wrong=""
  if ! cmp -s "$build" "$app/$exe"; then
    wrong="$wrong; launcher not the complete new build ($(stat -c %s "$app/$exe" 2>/dev/null || echo no) bytes)"
  elif [ ! -x "$app/$exe" ]; then
    wrong="$wrong; launcher not executable"
  fi
  cmp -s "$old" "$app/Launcher.bk" || cmp -s "$old" "$app/$exe" || wrong="$wrong; previous build lost"
  cmp -s "$build" "$app/Launcher.bin" || cmp -s "$build" "$app/$exe" || wrong="$wrong; new build lost"
  if [ -e "$app/done" ] && ! cmp -s "$build" "$app/$exe"; then
    wrong="$wrong; done without the new build in place"
  fi
  umount "$mnt"
  rm -f "$img" "$copy"
  if [ -n "$wrong" ]; then
    echo "$fs, syncs $syncs: ${wrong#; }"
    return 1
  fi
  echo "$fs, syncs $syncs: ok"
  return 0
}

tried=0
failed=0
broken_without=0
for fs in $types; do
  cut "$fs" with
  rc=$?
  [ $rc -eq 77 ] && continue
  tried=$((tried + 1))
  [ $rc -ne 0 ] && failed=$((failed + 1))
  [ "${updater%.exe}" != "$updater" ] && continue
  cut "$fs" without
  [ $? -eq 1 ] && broken_without=$((broken_without + 1))
done
[ $tried -eq 0 ] && { echo "skipped: no file system could be mounted"; exit 77; }
if [ "${updater%.exe}" != "$updater" ]; then
  echo "$tried file systems: $failed broken"
  [ $failed -eq 0 ]
else
  echo "$tried file systems: $failed broken with the syncs, $broken_without broken without them"
  [ $failed -eq 0 ] && [ $broken_without -gt 0 ]
fi
