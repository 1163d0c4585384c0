#!/bin/bash
# The release: the updaters built from a clean state, and the launcher's libraries beside them,
# in dist/ (or OUT_DIR) with their SHA-256 checksums and BUILDINFO: the version, the commit and the
# toolchain that built them. update.exe is the 32-bit Windows build; x64/update.exe the x86-64
# one, under the same name, which it keeps in an install (docs/windows.md says which to ship);
# update the native Linux build.
#   bash tools/release.sh [OUT_DIR]
# A rebuild to compare with a release goes to a directory of its own, so that the signed dist/
# stays as it is (docs/integrating.md, "Releasing").
# With SIGN_PFX (a PKCS#12 file) and SIGN_PASSWORD_FILE (a file holding its password) set,
# both update.exe builds are signed with Authenticode (SHA-256); the password is read from its
# file, never put on a command line. Without them the release is unsigned, and says so.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup.sh
if [ -n "${SIGN_PFX:-}${SIGN_PASSWORD_FILE:-}" ]; then
  if [ ! -r "${SIGN_PFX:-}" ] || [ ! -r "${SIGN_PASSWORD_FILE:-}" ]; then
    echo "release: SIGN_PFX and SIGN_PASSWORD_FILE must both name readable files" >&2
    exit 2
  fi
fi

dist=${1:-dist}
out=build/release
rm -rf "$out" "$dist"
jobs=$(nproc)
# CMakePresets.json: build/release/{mingw,mingw64,native}
for preset in release-mingw release-mingw64 release-native; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
done

mkdir -p "$dist/x64"
cp "$out/native/update" "$dist/update"
for exe in update.exe:mingw x64/update.exe:mingw64; do
  name=${exe%%:*}
  built=$out/${exe##*:}/update.exe
  if [ -n "${SIGN_PFX:-}" ]; then
    # No timestamp server is reached from here: the signature is valid while the certificate is.
    osslsigncode sign -pkcs12 "$SIGN_PFX" -readpass "$SIGN_PASSWORD_FILE" -h sha256 \
      -n "Korvanix Launcher Updater" -in "$built" -out "$dist/$name" >/dev/null
    echo "$name signed with $(basename "$SIGN_PFX")"
  else
    cp "$built" "$dist/$name"
    echo "$name is unsigned: set SIGN_PFX and SIGN_PASSWORD_FILE to sign it"
  fi
done
version=$(cat "$out/native/VERSION")  # written by CMake from project()
# The launcher's libraries, of the same version (docs/sdk-*.md), each made from a copy of its
# directory so that the tree stays as it is: the npm tarball, the Python sdist and wheel (by
# Debian's setuptools, no package index reached), and the C header and source.
sdk_tmp=$(mktemp -d)
trap 'rm -rf "$sdk_tmp"' EXIT
dist_abs=$(cd "$dist" && pwd)
cp -r sdk/node sdk/python "$sdk_tmp/"
# The Node.js package carries its Windows lock addon for both Windows architectures.
for arch in ia32:mingw x64:mingw64; do
  mkdir -p "$sdk_tmp/node/win32/${arch%%:*}"
  cp "$out/${arch##*:}/korvanix_update_lock.node" "$sdk_tmp/node/win32/${arch%%:*}/"
done
(cd "$sdk_tmp/node" && npm pack --silent --pack-destination "$dist_abs" >/dev/null)
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || echo 0)}
for kind in sdist wheel; do  # one process each: setuptools' sdist leaves its working directory
  (cd "$sdk_tmp/python" && /usr/bin/python3 -c 'import sys; from setuptools import build_meta as b
getattr(b, "build_" + sys.argv[1])(sys.argv[2])' "$kind" "$dist_abs" >/dev/null 2>&1)
done
cp sdk/c/korvanix_update.h sdk/c/korvanix_update.c "$dist/"
sdk_files=$(cd "$dist" && ls korvanix-update-*.tgz korvanix-update-*.tar.gz korvanix_update-*.whl \
  korvanix_update.h korvanix_update.c)
commit=$(git rev-parse HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD 2>/dev/null || commit="$commit (with uncommitted changes)"
{
  echo "version $version"
  echo "commit $commit"
  echo "mingw gcc $(i686-w64-mingw32-gcc -dumpfullversion) ($(dpkg-query -W -f='${Version}' g++-mingw-w64-i686 2>/dev/null))"
  echo "mingw binutils $(i686-w64-mingw32-ld --version | head -1)"
  echo "mingw x64 gcc $(x86_64-w64-mingw32-gcc -dumpfullversion) ($(dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64 2>/dev/null))"
  echo "mingw x64 binutils $(x86_64-w64-mingw32-ld --version | head -1)"
  echo "native gcc $(gcc -dumpfullversion)"
  echo "osslsigncode $(osslsigncode --version 2>&1 | head -1)"
  echo "node $(node --version) npm $(npm --version)"
  echo "python $(/usr/bin/python3 -c 'import platform, setuptools, wheel
print(platform.python_version(), "setuptools", setuptools.__version__, "wheel", wheel.__version__)')"
  echo "libraries $(echo $sdk_files)"
} >"$dist/BUILDINFO"
# shellcheck disable=SC2086
(cd "$dist" && sha256sum update.exe x64/update.exe update BUILDINFO $sdk_files >SHA256SUMS)
echo "$dist/:"
sed 's/^/  /' "$dist/SHA256SUMS"
