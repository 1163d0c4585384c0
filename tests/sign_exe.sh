#!/bin/sh
# Signs a Windows program with Authenticode as the release does (osslsigncode, SHA-256), with a
# throwaway certificate made here.
#   sign_exe.sh IN OUT
set -eu
keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT
sh "$(dirname "$0")/signing_keys.sh" "$keys"
osslsigncode sign -pkcs12 "$keys/sign.pfx" -readpass "$keys/password" -h sha256 \
  -n "Korvanix Launcher" -in "$1" -out "$2" >/dev/null
