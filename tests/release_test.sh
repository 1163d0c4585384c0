#!/bin/sh
# The release command on a clean copy of the tree: its checksums hold; signed with a throwaway
# self-signed code-signing certificate, update.exe verifies against that certificate, gives the
# unsigned release back byte for byte once its signature is removed, and still performs an update
# under Wine; a rebuild into another directory, as the verification recipe makes it, leaves the
# signed release alone and gives the same files.
#   release_test.sh SOURCE_DIR OLD_STANDIN_EXE NEW_STANDIN_EXE   (WINEPREFIX set, server up)
set -eu
src=$1
old=$2
new=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mkdir "$tmp/src"
tar -C "$src" --exclude=./build --exclude=./dist -cf - . | tar -C "$tmp/src" -xf -
cd "$tmp/src"

echo "== unsigned release"
bash tools/release.sh | tee "$tmp/unsigned.log"
grep -q "unsigned" "$tmp/unsigned.log"
(cd dist && sha256sum -c SHA256SUMS)
cp dist/update.exe "$tmp/unsigned.exe"

echo "== signed release"
keys="$tmp/keys"
mkdir -m 700 "$keys"
sh "$src/tests/signing_keys.sh" "$keys"
SIGN_PFX="$keys/sign.pfx" SIGN_PASSWORD_FILE="$keys/password" bash tools/release.sh
(cd dist && sha256sum -c SHA256SUMS)
if cmp -s dist/update.exe "$tmp/unsigned.exe"; then
  echo "the signed update.exe is the unsigned one" >&2
  exit 1
fi
osslsigncode verify -CAfile "$keys/cert.pem" -in dist/update.exe | grep -E "^Signature verification"
osslsigncode remove-signature -in dist/update.exe -out "$tmp/removed.exe" >/dev/null
cmp "$tmp/removed.exe" "$tmp/unsigned.exe"
echo "signature removed: the unsigned release, byte for byte"
grep -q "^version [0-9.]*$" dist/BUILDINFO
grep -q "^mingw gcc " dist/BUILDINFO

echo "== a rebuild in a directory of its own"
cp dist/update.exe "$tmp/signed.exe"
bash tools/release.sh "$tmp/rebuilt" >/dev/null
cmp "$tmp/rebuilt/update.exe" "$tmp/removed.exe"
cmp "$tmp/rebuilt/update" dist/update
cmp "$tmp/rebuilt/BUILDINFO" dist/BUILDINFO
cmp "$tmp/signed.exe" dist/update.exe
echo "rebuilt: the same files, the signed release untouched"

echo "== the signed update.exe updates under Wine"
run="$tmp/run"
mkdir "$run"
cp "$old" "$run/Korvanix Launcher 2.0.exe"
cp "$new" "$run/Launcher.bin"
status=0
(cd "$run" && wine "$tmp/src/dist/update.exe" >"$tmp/out" 2>/dev/null) || status=$?
printf '0\r\n0\r\n' | cmp - "$tmp/out"
[ "$status" -eq 1 ]
for _ in $(seq 200); do [ -s "$run/launcher.log" ] && break; sleep 0.1; done
grep -q "^build=new " "$run/launcher.log"
cmp "$new" "$run/Korvanix Launcher 2.0.exe"
echo "updated: exit status 1, the new build started"
