#!/usr/bin/env python3
"""The recipes docs/ gives users to copy, run as they are written: each fenced block marked with
an HTML comment `<!-- recipe: NAME -->` right above it is taken from the page, so a recipe that
changes is tested as it now reads, and one that goes missing fails here.

  - in a copy of the source tree (its git history included, so that it can be tagged):
    build-update-exe (update.exe alone, compared byte for byte with the one under test); release,
    throwaway-key and verify, one after the other in one shell as a user would type them (the
    release's checksums, a signature that verifies, the signature removed giving the unsigned
    build back, and a rebuild from the tag giving the same files); the signed update.exe then
    performs an update under Wine;
  - in scratch installs: rollback-linux and clear-refused-linux with the native updater, and
    rollback-windows and clear-refused-windows through Wine's cmd with update.exe.

    doc_recipes_test.py --source=DIR --updater=U --old=OLD --new=NEW --updater-exe=U.EXE
                        --old-exe=OLD.EXE --new-exe=NEW.EXE      (WINEPREFIX set, server up)

Run it on a committed tree: the verification rebuilds the tagged commit and compares it with the
release built from the working tree.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

from suite_files import read, wait_for

EXE = "Korvanix Launcher 2.0.exe"
RECIPE = re.compile(r"^( *)<!-- recipe: ([\w-]+) -->\n\1```(\w+)\n(.*?)^\1```$", re.M | re.S)
NEEDED = ["build-update-exe", "release", "throwaway-key", "verify", "rollback-linux",
          "rollback-windows", "clear-refused-linux", "clear-refused-windows"]


def recipes(source):
    found = {}
    docs = os.path.join(source, "docs")
    for page in sorted(os.listdir(docs)):
        with open(os.path.join(docs, page)) as f:
            for indent, name, _lang, body in RECIPE.findall(f.read()):
                found[name] = "".join(line[len(indent):] + "\n" for line in body.splitlines())
    return found


def sh(script, cwd, check=True):
    """Runs `script` with bash, as a user's shell would, and shows what it printed."""
    done = subprocess.run(["bash", "-c", script], cwd=cwd, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=900)
    print(done.stdout.decode(errors="replace"), end="", flush=True)
    if check and done.returncode != 0:
        raise SystemExit(f"FAIL: exit status {done.returncode}")
    return done.stdout


def wait_for_report(install, build, seconds=20):
    log = os.path.join(install, "launcher.log")
    return wait_for(lambda: (read(log) or b"").startswith(b"build=" + build.encode()), seconds)


def expect(condition, what):
    if not condition:
        raise SystemExit("FAIL: " + what)
    print("  ok: " + what, flush=True)


def in_source_copy(args, found, tmp):
    src = os.path.join(tmp, "src")
    os.mkdir(src)
    subprocess.run(f"tar -C '{args.source}' --exclude=./build --exclude=./dist -cf - . | "
                   f"tar -C '{src}' -xf -", shell=True, check=True)
    # The recipe tags the release; a tag already there (the original's) would refuse it.
    subprocess.run("git tag -l | xargs -r git tag -d >/dev/null", shell=True, cwd=src, check=True)

    print("== build-update-exe", flush=True)
    sh(found["build-update-exe"], src)
    expect(read(os.path.join(src, "build/mingw/update.exe")) == read(args.updater_exe),
           "update.exe built alone is byte for byte the one under test")

    print("== release, throwaway-key, verify", flush=True)
    out = sh("set -euo pipefail\n" + found["release"] + "cp dist/update.exe ../unsigned.exe\n" +
             found["throwaway-key"] + found["verify"] + 'rm -rf "$keys"\n', src)
    expect(b"Signature verification: ok" in out, "the signature verifies")
    expect(read(os.path.join(tmp, "unsigned.exe")) != read(os.path.join(src, "dist/update.exe")),
           "the signed update.exe is not the unsigned one")
    expect(read(os.path.join(src, "unsigned.exe")) == read(os.path.join(tmp, "unsigned.exe")),
           "the signature removed gives the unsigned release back")
    sh("cd dist && sha256sum -c SHA256SUMS", src)
    info = read(os.path.join(src, "dist/BUILDINFO")) or b""
    expect(re.search(rb"^version [0-9.]+$", info, re.M) and b"\nmingw gcc " in info,
           "BUILDINFO names the version and the toolchain")
    return os.path.join(src, "dist/update.exe")


def new_install(tmp, name, files):
    install = os.path.join(tmp, name)
    os.mkdir(install)
    for to, source in files.items():
        shutil.copyfile(source, os.path.join(install, to))
        os.chmod(os.path.join(install, to), 0o755)
    return install


def update_then(args, tmp, windows, signed_exe, found):
    """An update, then the rollback recipe, then a refused build cleared by its recipe."""
    suffix = "windows" if windows else "linux"
    old, new = (args.old_exe, args.new_exe) if windows else (args.old, args.new)
    updater = signed_exe if windows else args.updater
    install = new_install(tmp, "install-" + suffix, {
        EXE: old, "Launcher.bin": new, "update.exe" if windows else "update": updater})

    def run(command):
        if windows:
            with open(os.path.join(install, "recipe.bat"), "w") as f:
                f.write(("@echo off\n" + command).replace("\n", "\r\n"))
            argv = ["wine", "cmd", "/c", "recipe.bat"]
        else:
            argv = ["bash", "-c", command]
        if os.path.exists(os.path.join(install, "launcher.log")):
            os.unlink(os.path.join(install, "launcher.log"))
        done = subprocess.run(argv, cwd=install, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=120)
        return done.stdout.replace(b"\r\n", b"\n")

    print(f"== an update ({suffix}){', with the signed update.exe' if windows else ''}",
          flush=True)
    out = run("update.exe" if windows else "./update")
    expect(out == b"0\n0\n" and wait_for_report(install, "new"),
           "updated: 0, 0, the new build started")

    print(f"== rollback-{suffix}", flush=True)
    out = run(found["rollback-" + suffix])
    expect(b"0\n0\n" in out and wait_for_report(install, "old"),
           "rolled back: 0, 0, the previous build started")
    expect(read(os.path.join(install, EXE)) == read(old) and
           read(os.path.join(install, "Launcher.bk")) == read(new),
           "the previous build in place, the rolled-back one the backup")

    print(f"== clear-refused-{suffix}", flush=True)
    with open(os.path.join(install, "Launcher.bin"), "w") as f:
        f.write("<html>503 Service Unavailable</html>\n")
    out = run("update.exe" if windows else "./update")
    expect(out.startswith(b"-1\n-1\n"), "an error page staged is refused: -1, -1")
    wait_for_report(install, "old")
    out = run(found["clear-refused-" + suffix])
    expect(not os.path.exists(os.path.join(install, "Launcher.bin")) and out == b"" and
           wait_for_report(install, "old"),
           "cleared: no move printed, the installed build started")


def main():
    p = argparse.ArgumentParser()
    for name in ("source", "updater", "old", "new", "updater-exe", "old-exe", "new-exe"):
        p.add_argument("--" + name, required=True)
    args = p.parse_args()
    found = recipes(args.source)
    missing = [name for name in NEEDED if name not in found]
    expect(not missing, "every recipe is in docs/" + (f" (missing: {missing})" if missing else ""))
    tmp = tempfile.mkdtemp(prefix="recipes-")
    try:
        signed = in_source_copy(args, found, tmp)
        update_then(args, tmp, False, None, found)
        update_then(args, tmp, True, signed, found)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print("every recipe ran as written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
