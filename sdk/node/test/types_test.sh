#!/bin/sh
# The package's types as TypeScript takes them, under Node's own module rules: a CommonJS and an
# ES module launcher that use every operation compile, strict, against the installed package; and
# the names the package exports at run time, through require and through import, are the names
# its types declare (types_exports.js).
#   types_test.sh PACKAGE_DIR TYPESCRIPT_DIR
set -eu
package=$1
tools=$2
tsc=$tools/node_modules/typescript/bin/tsc
if [ ! -f "$tsc" ] || [ ! -d "$tools/node_modules/@types/node" ]; then
  echo "Skipped: TypeScript could not be fetched from the npm registry (see $tools/npm.log)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/node_modules/korvanix-update"
cp "$package"/package.json "$package"/index.* "$work/node_modules/korvanix-update/"
ln -s "$tools/node_modules/@types" "$work/node_modules/@types"
cp "$package"/test/types/* "$work/"
printf '{"compilerOptions": {"strict": true, "noEmit": true, "module": "nodenext",
  "moduleResolution": "nodenext", "target": "es2022", "types": ["node"]}, "include": ["*.cts", "*.mts"]}\n' \
  >"$work/tsconfig.json"
cd "$work"
node "$tsc" -p tsconfig.json
node "$package/test/types_exports.js" "$tools"
echo "types: both launchers compile against the package's types"
