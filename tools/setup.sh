#!/bin/bash
# Makes sure this Debian 12 machine has what the build, the tests and the benchmark need.
# As root it installs what is missing with apt; otherwise it prints the command to run.
set -euo pipefail

# wine64 runs the 64-bit Windows host (WoW64); the x86-64 MinGW compiler builds the x64 stand-ins;
# qemu, busybox, kmod, dosfstools and exfatprogs make the VM that reaches the kernel's FAT drivers;
# supervisor and runit are the service supervisors a launcher is run under; the JDK's jpackage
# makes a launcher shipped as a Java app; Go builds the Go launcher, for Linux and for Windows;
# Debian's setuptools, wheel and pip build and install the Python library with no package index.
packages=(cmake make g++ libgtest-dev libgmock-dev clang-format strace
          util-linux python3 g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64
          gnuplot-nox e2fsprogs xfsprogs btrfs-progs osslsigncode openssl
          qemu-system-x86 busybox-static kmod dosfstools exfatprogs supervisor runit
          default-jdk-headless golang-go python3-setuptools python3-wheel python3-pip)
# Node.js and npm run the real-client suite and fetch Node.js for Windows; a machine that has its
# own Node.js keeps it.
command -v node >/dev/null && command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

# wine32 is an i386 package.
need_i386=0
for p in "${missing[@]}"; do [[ $p == *:i386 ]] && need_i386=1; done
cmd="apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y ${missing[*]}"
[ $need_i386 -eq 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386 &&
  cmd="dpkg --add-architecture i386 && $cmd"

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run as root:  $cmd" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
sh -c "$cmd"
