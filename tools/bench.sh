#!/bin/bash
# The benchmark: update against the floor and a shell script, natively and under Wine.
#   bash tools/bench.sh [--quick] [--no-vm]
#     --quick: a few runs, to check that it works; --no-vm: without the VM rows (FAT32)
# Prints a table and writes build/bench/run_time_by_processes.png.
set -euo pipefail
# In a PID namespace of its own, so that no launcher running on this machine can be reached.
[ -n "${UPDATE_OWN_PIDS:-}" ] || exec env UPDATE_OWN_PIDS=1 \
  sh "$(dirname "$0")/../tests/in_pid_namespace.sh" --or-refuse bash "$0" "$@"
vm=1
args=()
for arg in "$@"; do
  if [ "$arg" = --no-vm ]; then vm=0; else args+=("$arg"); fi
done
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup.sh
bash tools/build.sh >/dev/null
mkdir -p build/bench
export WINEPREFIX="$root/build/native/wineprefix-win32" WINEARCH=win32 WINEDEBUG=-all
sh tests/wine_server.sh start "$WINEPREFIX" win32
trap 'sh tests/wine_server.sh stop "$WINEPREFIX" win32' EXIT
n=build/native
m=build/mingw
"$n/bench/update_bench" "${args[@]}" \
  --update="$root/$n/update" --floor="$root/$n/bench/floor_linux" \
  --floor-nosync="$root/$n/bench/floor_linux_nosync" --script="$root/bench/update.sh" \
  --probe="$root/$n/bench/rss_probe" \
  --old="$root/$n/tests/standin_old" --new="$root/$n/tests/standin_new" \
  --update-exe="$root/$m/update.exe" --floor-exe="$root/$m/bench/floor_win32.exe" \
  --old-exe="$root/$m/tests/standin_old.exe" --new-exe="$root/$m/tests/standin_new.exe" \
  --plot="$root/build/bench/run_time_by_processes.png"
# What the syncs cost on FAT32, where the updater's directory syncs are syncfs: in a VM with the
# kernel's own driver (tests/vm_file_systems.sh), where this machine's kernel has none.
if [ $vm = 1 ] && command -v qemu-system-x86_64 >/dev/null; then
  echo
  echo "In a VM (software emulation, a loop device on a tmpfs):"
  sh tests/vm_file_systems.sh --bench "$root/$n/vm" "$root/$n/bench/update_bench" "$root/$n/update" \
    "$root/$n/bench/floor_linux" "$root/$n/bench/floor_linux_nosync" \
    "$root/$n/tests/standin_old" "$root/$n/tests/standin_new" | sed -n '/^3b/,$p' || true
fi
