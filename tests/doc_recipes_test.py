#!/usr/bin/env python3
"""The recipes docs/ gives users to copy, run as they are written: each fenced block marked with
an HTML comment `<!-- recipe: NAME -->` right above it is taken from the page, so a recipe that
changes is tested as it now reads, and one that goes missing fails here.

  - in a copy of the source tree (its git history included, so that it can be tagged):
    build-update-exe (update.exe alone, compared byte for byte with the one under test); release,
    throwaway-key and verify, one after the other in one shell as a user would type them (the
    release's checksums, signatures that verify, the signatures removed giving the unsigned
    builds back, and a rebuild from the tag giving the same files; the release's x86-64
    update.exe compared with the one under test); the signed update.exe of the Windows host
    given (the 32-bit one, or the x86-64 one where the host runs no 32-bit program) then
    performs an update under Wine;
  - in scratch installs: rollback-linux and clear-refused-linux with the native updater, and
    rollback-windows and clear-refused-windows through Wine's cmd with update.exe.

Each recipe runs twice in a row, as a user retrying it would, and the source copy's tree (its
files and worktrees) is checked to be as the recipes found it.

    doc_recipes_test.py --source=DIR --updater=U --old=OLD --new=NEW [--updater-exe=U.EXE]
                        [--updater-exe64=U64.EXE] --run-exe=win32|x64
                        --old-exe=OLD.EXE --new-exe=NEW.EXE      (WINEPREFIX set, server up)
The stand-ins and the prefix are the --run-exe host's.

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
    # The recipe tags the release; its tags start as none.
    subprocess.run("git tag -l | xargs -r git tag -d >/dev/null", shell=True, cwd=src, check=True)
    status = "git status --porcelain --untracked-files=all && git worktree list --porcelain"
    tree = sh(status, src)

    # Each recipe twice in a row, as a user retrying it would.
    for attempt in (1, 2):
        print(f"== build-update-exe ({attempt})", flush=True)
        sh(found["build-update-exe"], src)
        if args.updater_exe:
            expect(read(os.path.join(src, "build/release/mingw/update.exe")) ==
                   read(args.updater_exe),
                   "update.exe built alone is byte for byte the one under test")

        print(f"== release, throwaway-key, verify ({attempt})", flush=True)
        out = sh("set -euo pipefail\n" + found["release"] + "cp dist/update.exe ../unsigned.exe\n" +
                 found["throwaway-key"] + found["verify"] + 'rm -rf "$keys"\n', src)
        expect(b"Signature verification: ok" in out,
               "the signature verifies; removed, it gives the rebuild from the tag")
        expect(read(os.path.join(tmp, "unsigned.exe")) != read(os.path.join(src, "dist/update.exe")),
               "the signed update.exe is not the unsigned one")
        sh("cd dist && sha256sum -c SHA256SUMS", src)
        if args.updater_exe64:
            expect(read(os.path.join(src, "build/release/mingw64/update.exe")) ==
                   read(args.updater_exe64),
                   "the release's x86-64 update.exe is byte for byte the one under test")
        expect(sh(status, src) == tree, "the tree is as the recipes found it")
    info = read(os.path.join(src, "dist/BUILDINFO")) or b""
    expect(re.search(rb"^version [0-9.]+$", info, re.M) and b"\nmingw gcc " in info,
           "BUILDINFO names the version and the toolchain")
    return os.path.join(src, "dist/x64/update.exe" if args.run_exe == "x64" else "dist/update.exe")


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
        return done.stdout.replace(b"\r\n", b"\n"), done.returncode

    print(f"== an update ({suffix}){', with the signed update.exe' if windows else ''}",
          flush=True)
    out, _ = run("update.exe" if windows else "./update")
    expect(out == b"0\n0\n" and wait_for_report(install, "new"),
           "updated: 0, 0, the new build started")

    # The rollback twice: back to the previous build, then forward again.
    for attempt, (back, ahead) in enumerate(((old, new), (new, old)), 1):
        print(f"== rollback-{suffix} ({attempt})", flush=True)
        out, status = run(found["rollback-" + suffix])
        build = "old" if back == old else "new"
        expect(b"0\n0\n" in out and wait_for_report(install, build) and (windows or status == 0),
               f"rolled back: 0, 0, the {build} build started, and the recipe succeeded")
        expect(read(os.path.join(install, EXE)) == read(back) and
               read(os.path.join(install, "Launcher.bk")) == read(ahead),
               "the build rolled back to in place, the other one the backup")

    with open(os.path.join(install, "Launcher.bin"), "w") as f:
        f.write("<html>503 Service Unavailable</html>\n")
    out, _ = run("update.exe" if windows else "./update")
    expect(out.startswith(b"-1\n-1\n"), "an error page staged is refused: -1, -1")
    wait_for_report(install, "new")
    for attempt in (1, 2):
        print(f"== clear-refused-{suffix} ({attempt})", flush=True)
        out, status = run(found["clear-refused-" + suffix])
        expect(not os.path.exists(os.path.join(install, "Launcher.bin")) and out == b"" and
               wait_for_report(install, "new") and (windows or status == 0),
               "cleared: no move printed, the installed build started, the recipe succeeded")


def main():
    p = argparse.ArgumentParser()
    for name in ("source", "updater", "old", "new", "old-exe", "new-exe"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--updater-exe")
    p.add_argument("--updater-exe64")
    p.add_argument("--run-exe", choices=("win32", "x64"), required=True)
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
