#!/bin/sh
# The libraries as their ecosystems take them: every version is the project's; `npm pack` makes
# the Node.js package and `npm install ./DIR` installs it, loaded by require and by import; pip
# installs the Python package from its directory with no package index, and it imports; the C
# header compiles as C99 and as C++. Nothing is reached over the network.
# The native updater carries the version in its ELF note, .note.package, as the package metadata
# notes of Linux distributions have it (readelf -n shows it).
# With the Windows lock addon's two builds, the npm package is made as the release makes it, the
# addon in it for each architecture.
#   package_test.sh SOURCE_DIR PROJECT_VERSION NATIVE_UPDATER [ADDON_IA32 ADDON_X64]
set -eu
src=$1
version=$2
updater=$3
addon_ia32=${4:-}
addon_x64=${5:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# npm's versions are three numbers: the project's first three, which the fourth must not change.
npm_version=${version%.*}
[ "${version##*.}" = 0 ] || fail "npm cannot carry $version's fourth part"
check() {  # FILE PATTERN: the line that must be in FILE
  grep -qF -- "$2" "$src/$1" || fail "$1 does not say $2"
}
check sdk/node/package.json "\"version\": \"$npm_version\""
check sdk/node/index.js "const VERSION = '$version';"
check sdk/python/pyproject.toml "version = \"$version\""
check sdk/python/src/korvanix_update/__init__.py "VERSION = \"$version\""
check sdk/c/korvanix_update.h "#define KUPD_VERSION \"$version\""
check CHANGELOG.md "## [$version]"
readelf -p .note.package "$updater" 2>/dev/null | grep -qF "\"version\":\"$version\"" ||
  fail "$updater carries no .note.package with version $version"
readelf -n "$updater" | grep -q 'FDO .*FDO_PACKAGING_METADATA' || fail "$updater's note is not an FDO package note"
echo "versions: $version everywhere (npm $npm_version), the updater's ELF note too"

if command -v npm >/dev/null; then
  cp -r "$src/sdk/node" "$tmp/node"
  files='package/README.md package/index.d.ts package/index.js package/index.mjs package/package.json '
  if [ -n "$addon_x64" ]; then
    mkdir -p "$tmp/node/win32/ia32" "$tmp/node/win32/x64"
    cp "$addon_ia32" "$tmp/node/win32/ia32/korvanix_update_lock.node"
    cp "$addon_x64" "$tmp/node/win32/x64/korvanix_update_lock.node"
    files="${files}package/win32/ia32/korvanix_update_lock.node package/win32/x64/korvanix_update_lock.node "
  fi
  (cd "$tmp/node" && npm pack --silent >/dev/null) || fail "npm pack"
  tarball=$tmp/node/korvanix-update-$npm_version.tgz
  [ -f "$tarball" ] || fail "npm pack made no $tarball"
  tar -tzf "$tarball" | LC_ALL=C sort | tr '\n' ' ' | grep -qxF "$files" ||
    fail "the tarball holds $(tar -tzf "$tarball" | tr '\n' ' ')"
  mkdir "$tmp/app"
  (cd "$tmp/app" && echo '{"name":"app","version":"1.0.0","private":true}' >package.json &&
    npm install --offline --no-audit --no-fund --silent "$tmp/node" >/dev/null) || fail "npm install"
  (cd "$tmp/app" &&
    node -e "const u = require('korvanix-update'); if (u.VERSION !== '$version') process.exit(1)" &&
    node --input-type=module -e "import { stage, Outcome } from 'korvanix-update';
      if (typeof stage !== 'function' || Outcome.APPLIED !== 'applied') process.exit(1);") ||
    fail "the installed package does not load"
  echo "node: npm pack and npm install ./DIR, require and import"
else
  echo "node: npm not installed, skipped"
fi

cp -r "$src/sdk/python" "$tmp/python"
/usr/bin/python3 -m pip install --quiet --no-index --no-build-isolation --target "$tmp/site" \
  "$tmp/python" >/dev/null 2>&1 || fail "pip install ./DIR"
PYTHONPATH=$tmp/site /usr/bin/python3 -c "
import korvanix_update as ku, sys
sys.exit(ku.VERSION != '$version' or ku.__file__.find('$tmp/site') != 0)" ||
  fail "the installed package does not import"
[ -f "$tmp/site/korvanix_update/py.typed" ] || fail "the package has no py.typed"
echo "python: pip install ./DIR with no index"

printf '#include "korvanix_update.h"\nint main(void) { return kupd_error_name(KUPD_OK)[0] == 0; }\n' \
  >"$tmp/use.c"
cp "$tmp/use.c" "$tmp/use.cpp"
cc -std=c99 -Wall -Wextra -Werror -pedantic -I"$src/sdk/c" -c "$tmp/use.c" -o "$tmp/c.o" ||
  fail "the header as C99"
c++ -std=c++11 -Wall -Wextra -Werror -I"$src/sdk/c" -c "$tmp/use.cpp" -o "$tmp/cpp.o" ||
  fail "the header as C++"
echo "c: the header compiles as C99 and as C++"
