#!/bin/sh
# Signs a Windows program with Authenticode as the release does (osslsigncode, SHA-256), with a
# throwaway self-signed code-signing certificate made here.
#   sign_exe.sh IN OUT
set -eu
keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT
openssl rand -hex 24 >"$keys/password"
openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -subj "/CN=Korvanix test" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -noenc -keyout "$keys/key.pem" -out "$keys/cert.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$keys/key.pem" -in "$keys/cert.pem" -out "$keys/sign.pfx" \
  -passout "file:$keys/password"
osslsigncode sign -pkcs12 "$keys/sign.pfx" -readpass "$keys/password" -h sha256 \
  -n "Korvanix Launcher" -in "$1" -out "$2" >/dev/null
