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
# update.exe's rows: the 32-bit build in a 32-bit prefix, or the x86-64 one in a 64-bit prefix
# where this host runs no 32-bit program (tools/host_check.sh starts one to find out).
if no_32bit=$(bash tools/host_check.sh 32); then
  host=win32 arch=win32 m=build/mingw
else
  echo "bench: $no_32bit; update.exe's rows are the x86-64 build's."
  host=x64 arch=win64 m=build/mingw64
  # The 64-bit loader itself as `wine` (tests/wine64/wine says why).
  export PATH="$root/tests/wine64:$PATH"
fi
export WINEPREFIX="$root/build/native/wineprefix-$host" WINEARCH=$arch WINEDEBUG=-all
sh tests/wine_server.sh start "$WINEPREFIX" "$arch"
trap 'sh tests/wine_server.sh stop "$WINEPREFIX" "$arch"' EXIT
n=build/native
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
