#!/bin/sh
# A throwaway self-signed code-signing certificate, as the release test and the signed-build rows
# use: KEYDIR/password, key.pem, cert.pem and sign.pfx (PKCS#12, protected by that password).
#   signing_keys.sh KEYDIR
set -eu
keys=$1
openssl rand -hex 24 >"$keys/password"
openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -subj "/CN=Korvanix release test" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -noenc -keyout "$keys/key.pem" -out "$keys/cert.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$keys/key.pem" -in "$keys/cert.pem" -out "$keys/sign.pfx" \
  -passout "file:$keys/password"
