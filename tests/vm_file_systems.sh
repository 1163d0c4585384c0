#!/bin/sh
# The power-cut checks (tests/power_cut_test.sh) on the file systems users install on that this
# machine's kernel has no driver for: kernel vfat (FAT16, also mounted with showexec), FAT32 and
# exFAT, in a qemu VM that boots Debian's own kernel (downloaded once with apt into CACHE), with a
# busybox initrd, this machine's root shared read-only over 9p (a tmpfs on /run for the images)
# and a writable job folder. Each check is a real update of the native build on a loop-mounted
# image, whose copy is then mounted as the disk held it. Then the updates on a showexec mount
# (tests/showexec_test.sh), staged by the example launchers and by a plain copy.
# With update.exe and its stand-ins, and the template of a Wine prefix of their architecture
# (WINEARCH, win32 unless given), also update.exe under Wine on vfat, FAT32 and exFAT, the way
# Linux users run Windows launchers from an external drive. The VM's kernel runs 32-bit programs,
# whatever this machine's does: tools/host_check.sh must say so there.
#   vm_file_systems.sh CACHE UPDATER OLD_BUILD NEW_BUILD SYSCALL_FAULT
#                      [UPDATE_EXE OLD_EXE NEW_EXE WINE_TEMPLATE [WINEARCH]]
# With --cases=UPDATE_CASES_TEST, the rows of the update table that FAT can hold (no symbolic or
# hard links, no modes, no names differing only in case, no other users) run on each of them too.
# With --bench, the benchmark's sync rows on a FAT32 mount instead (what syncfs costs there):
#   vm_file_systems.sh --bench CACHE UPDATE_BENCH UPDATER FLOOR FLOOR_NOSYNC OLD_BUILD NEW_BUILD
# Skips (77) where qemu, busybox or the kernel package cannot be had.
set -u
tests=$(cd "$(dirname "$0")" && pwd)
bench=
cases=
while :; do
  case $1 in
    --bench) bench=1 ;;
    --cases=*) cases=${1#--cases=} ;;
    *) break ;;
  esac
  shift
done
rows=NothingThere:ExecutableIsADirectory:NoUpdateStartsTheLauncherAndTruncatesTheMarker:Update
rows=$rows:UpdateStopsTheRunningLauncherFirst:OnlyTheFirstOfTwoLaunchersIsStopped
rows=$rows:UpdateSupersedesAnOlderBackup:UpdateWithoutAnExecutableInstallsTheStagedBuild
rows=$rows:BackupNameTakenByADirectory:StartFailure*:RefusedReplacementRestoresThePreviousBuild
rows=$rows:StagedBuildStillBeingWrittenStaysStaged:AnotherInstallsLauncherKeepsRunning
rows=$rows:NothingToDoEndsNoLauncher:RefusedTermination*:LauncherThatExitsByItselfDoesNotStopTheUpdate
rows=$rows:*FallsBackToKill:ArgumentsEnvironmentAndLeakedDescriptorsChangeNothing
rows=$rows:UpdateWithoutRenameNoReplaceOrLinks:RestoreWithoutRenameNoReplaceOrLinks
filter=$(echo "$rows" | sed 's|\([^:]*\)|Table/UpdateCase.Run/\1|g')
cache=$1
shift
command -v qemu-system-x86_64 >/dev/null || { echo "skipped: no qemu-system-x86_64"; exit 77; }
[ -x /bin/busybox ] || { echo "skipped: no busybox-static"; exit 77; }
command -v depmod >/dev/null || { echo "skipped: no depmod (kmod)"; exit 77; }
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

# The newest 6.1 kernel of Debian 12, unpacked once.
kernel=$(ls -d "$cache"/kernel/lib/modules/* 2>/dev/null | head -1)
if [ -z "$kernel" ]; then
  package=$(apt-cache search --names-only '^linux-image-6\.1\.0-[0-9]+-amd64$' | cut -d' ' -f1 |
    sort -V | tail -1)
  [ -n "$package" ] || { echo "skipped: no Debian kernel package known to apt"; exit 77; }
  rm -rf "$cache/kernel" "$cache"/*.deb
  (cd "$cache" && apt-get download "$package" >/dev/null 2>&1) ||
    { echo "skipped: $package could not be downloaded"; exit 77; }
  dpkg-deb -x "$cache"/linux-image-*.deb "$cache/kernel"
  rm -f "$cache"/*.deb
  kernel=$(ls -d "$cache"/kernel/lib/modules/*)
  # Only the modules the VM loads are kept: the package holds 400 MB of them.
  find "$kernel/kernel" -name '*.ko' | grep -vE \
    '/(fs/(9p|fat|exfat|nls|fscache|netfs|overlayfs)|net/9p|drivers/virtio|drivers/block)/' |
    xargs rm -f
  depmod -b "$cache/kernel" "$(basename "$kernel")"
fi
version=$(basename "$kernel")

# The initrd: busybox, the modules that reach the shared root, and an init that mounts it and the
# job folder and runs the job there.
initrd="$cache/initrd-$version.cpio.gz"
if [ ! -s "$initrd" ]; then
  tree=$(mktemp -d)
  mkdir -p "$tree/bin" "$tree/mod" "$tree/proc" "$tree/sys" "$tree/dev" "$tree/root"
  cp /bin/busybox "$tree/bin/"
  modules="virtio_ring virtio virtio_pci_legacy_dev virtio_pci_modern_dev virtio_pci 9pnet
           9pnet_virtio netfs fscache 9p"
  for m in $modules; do cp "$(find "$kernel" -name "$m.ko")" "$tree/mod/"; done
  cat >"$tree/init" <<INIT
#!/bin/busybox sh
/bin/busybox mkdir -p /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
for m in $(echo $modules); do insmod /mod/\$m.ko; done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose root /root
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 job /root/mnt
exec chroot /root /bin/sh /mnt/job.sh
INIT
  chmod +x "$tree/init"
  (cd "$tree" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$initrd"
  rm -rf "$tree"
fi

job=$(mktemp -d "$cache/job-XXXXXX")
trap 'rm -rf "$job"' EXIT
if [ -z "$bench" ]; then
cat >"$job/job.sh" <<JOB
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs run /run
modprobe -a -d "$cache/kernel" loop vfat exfat nls_cp437 nls_iso8859_1 nls_utf8 nls_ascii overlay
POWER_CUT_DIR=/run sh "$tests/power_cut_test.sh" "$1" "$2" "$3" "$4" vfat vfat-showexec fat32 exfat \
  >/mnt/result 2>&1
status=\$?
POWER_CUT_DIR=/run sh "$tests/showexec_test.sh" "$1" "$2" "$3" "$tests/../examples" >>/mnt/result 2>&1
[ \$? -ne 0 ] && status=1
if TMPDIR=/run bash "$tests/../tools/host_check.sh" 32 >>/mnt/result 2>&1; then
  echo "host_check.sh 32 on a kernel that runs 32-bit programs: yes" >>/mnt/result
else
  echo "host_check.sh 32 on a kernel that runs 32-bit programs: FAILED, it said no" >>/mnt/result
  status=1
fi
# cases_on LABEL ARGS...: the update table's FAT rows on each FAT file system, the updater given
# by ARGS.
cases_on() {
  label=\$1
  shift
  for fs in vfat fat32 exfat; do
    case \$fs in
      fat32) mkfs="mkfs.vfat -F 32" ;;
      *) mkfs=mkfs.\$fs ;;
    esac
    truncate -s 320M /run/cases.img
    \$mkfs /run/cases.img >/dev/null
    mkdir -p /run/cases
    mount -o loop /run/cases.img /run/cases
    UPDATE_SCRATCH=/run/cases "$cases" "\$@" --gtest_filter='$filter' >/run/cases.log 2>&1
    rc=\$?
    echo "update cases\$label on \$fs: \$(grep -E '^\[  PASSED  \]' /run/cases.log || echo failed)" >>/mnt/result
    [ \$rc -ne 0 ] && { grep -E 'FAILED|Failure' -A3 /run/cases.log | head -40 >>/mnt/result; status=1; }
    umount /run/cases
    rm -f /run/cases.img
  done
}
[ -n "$cases" ] && cases_on "" --platform=linux --updater="$1" --old="$2" --new="$3"
if [ -n "${5:-}" ]; then
  # Wine wants a writable /tmp and prefix: /tmp over the shared one, the prefix copied.
  mkdir -p /run/tmp-upper /run/tmp-work
  mount -t overlay -o lowerdir=/tmp,upperdir=/run/tmp-upper,workdir=/run/tmp-work overlay /tmp
  cp -a "${8:-}" /run/prefix
  export HOME=/run WINEPREFIX=/run/prefix WINEARCH=${9:-win32} WINEDEBUG=-all
  # A 64-bit prefix's programs go to Wine's 64-bit loader itself, as on the host (tests/wine64/wine).
  [ "\$WINEARCH" = win64 ] && export PATH="$tests/wine64:\$PATH"
  wineserver -p </dev/null >/dev/null 2>&1
  echo "update.exe under Wine:" >>/mnt/result
  POWER_CUT_DIR=/run sh "$tests/power_cut_test.sh" "${5:-}" "${6:-}" "${7:-}" "$4" vfat fat32 exfat \
    >>/mnt/result 2>&1
  [ \$? -ne 0 ] && status=1
  [ -n "$cases" ] && cases_on " (update.exe)" --platform=wine --updater="${5:-}" --old="${6:-}" \
    --new="${7:-}" --injector="\$(dirname "${6:-}")/win32_fault.exe" --wine-arch=${9:-win32}
  wineserver -k
fi
echo "status \$status" >>/mnt/result
echo o >/proc/sysrq-trigger
JOB
fi
if [ -n "$bench" ]; then
cat >"$job/job.sh" <<JOB
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs -o size=2g run /run
modprobe -a -d "$cache/kernel" loop vfat nls_cp437 nls_iso8859_1 nls_ascii
truncate -s 512M /run/fat.img
mkfs.vfat -F 32 /run/fat.img >/dev/null
mkdir /run/fat
mount -o loop /run/fat.img /run/fat
"$1" --syncs-only --fat-dir=/run/fat --update="$2" --floor="$3" --floor-nosync="$4" --old="$5" \
  --new="$6" >/mnt/result 2>&1
echo "status \$?" >>/mnt/result
echo o >/proc/sysrq-trigger
JOB
fi
# Software emulation: this machine's KVM may be missing, or nested and slow to boot. Wine there
# needs a CPU without PKU, SMAP, SMEP and 5-level paging.
timeout 1800 qemu-system-x86_64 -cpu max,-pku,-smap,-smep,-la57 -m 3072 -smp 2 -nographic -no-reboot \
  -kernel "$kernel/../../../boot/vmlinuz-$version" -initrd "$initrd" \
  -append "console=ttyS0 quiet panic=-1" \
  -virtfs local,path=/,mount_tag=root,security_model=none,readonly=on,multidevs=remap \
  -virtfs local,path="$job",mount_tag=job,security_model=none >"$job/console" 2>&1
if [ ! -f "$job/result" ]; then
  echo "the VM ran no job:"
  tail -20 "$job/console"
  exit 1
fi
sed '/^status /d' "$job/result"
status=$(sed -n 's/^status //p' "$job/result")
exit "${status:-1}"
