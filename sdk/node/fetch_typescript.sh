#!/bin/sh
# TypeScript and Node's own type declarations, from the npm registry into DIR, once, for the
# check of the package's types. Where they cannot be had (no npm, no network), says why and leaves
# DIR without them: the check then skips itself, naming what is missing.
#   fetch_typescript.sh DIR
set -u
dir=$1
[ -f "$dir/node_modules/typescript/bin/tsc" ] && [ -d "$dir/node_modules/@types/node" ] && exit 0
command -v npm >/dev/null || { echo "typescript: no npm, not fetched"; exit 0; }
mkdir -p "$dir"
if ! npm install --prefix "$dir" --no-audit --no-fund --silent typescript@5.4.5 @types/node@20.12.7 \
    >"$dir/npm.log" 2>&1; then
  echo "typescript: npm install failed, not fetched:"
  tail -5 "$dir/npm.log"
fi
exit 0
