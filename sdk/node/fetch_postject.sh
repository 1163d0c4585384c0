#!/bin/sh
# postject, which makes a single executable application of a copy of node, from the npm registry
# into DIR, once. Where it cannot be had (no npm, no network), says why and leaves DIR without it:
# the suite's single-executable case then skips itself, naming what is missing.
#   fetch_postject.sh DIR
set -u
dir=$1
[ -f "$dir/node_modules/postject/dist/cli.js" ] && exit 0
command -v npm >/dev/null || { echo "postject: no npm, not fetched"; exit 0; }
mkdir -p "$dir"
if ! npm install --prefix "$dir" --no-audit --no-fund --silent postject@1.0.0-alpha.6 >"$dir/npm.log" 2>&1; then
  echo "postject: npm install failed, not fetched:"
  tail -5 "$dir/npm.log"
fi
exit 0
