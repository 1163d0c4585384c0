#!/usr/bin/env python3
"""Real launchers against the real updater: the Node.js, Python and Go clients (tests/clients/),
each run as the launcher itself (its runtime, or the Go program, copied under the launcher's name
into a scratch install),
stage a build as the example launchers do and start the updater one of the ways launchers do,
then stay until the updater ends them or exit at once. Every row asserts its outcome:

  - the new build is installed, the previous one is the backup, and the new build is still
    running 2 seconds later (it waits for a file "go", then reports);
  - or, for the rows no updater can survive (under Windows, Node's kill-on-close job closed by
    Node's exit before the updater could leave it; natively, a parent-death signal that comes
    before the updater's first instruction): nothing moved, the previous build in place, the
    staged build kept. Such a row may also complete the update, and says which it saw.

    real_clients_test.py --platform=linux|wine --client=node|python|go --runtime=PROGRAM
                         --updater=UPDATER --new=NEW_BUILD [--lock-addon=ADDON]
    (ADDON: the Node.js library's Windows lock addon, put beside the launcher under Wine.)

Natively it runs in a PID namespace of its own; under Wine in a prefix of its own (WINEPREFIX),
one row at a time. Exit status 77 means skipped.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from suite_files import read, wait_for

EXE = "Korvanix Launcher 2.0.exe"
TESTS = os.path.dirname(os.path.abspath(__file__))
NODE_WAYS = ["example", "spawn", "detached", "stdio-ignore", "stdio-inherit", "windowsHide",
             "shell", "execFile", "exec"]
PYTHON_WAYS = ["example", "popen", "pipe", "new-session", "shell", "run-capture"]
GO_WAYS = {
    "linux": ["start", "pipe", "output", "pdeathsig-kill", "pdeathsig-term", "setsid",
              "process-group"],
    "wine": ["start", "pipe", "output", "hide-window", "new-console", "detached",
             "process-group"],
}


def rows(client, wine):
    ways = {"node": NODE_WAYS, "python": PYTHON_WAYS}.get(client)
    for how in ways or GO_WAYS["wine" if wine else "linux"]:
        for mode in ("stay", "exit"):
            if how in ("run-capture", "output") and mode == "exit":
                continue  # it waits for the updater, which ends it: it never exits first
            # Node puts a child it does not detach in a job that kills it once Node has ended;
            # a parent-death signal sent while the kernel is still executing the updater ends it
            # before its first instruction.
            may_die = mode == "exit" and (
                (client == "node" and wine and how not in ("example", "detached")) or
                how.startswith("pdeathsig"))
            yield how, mode, may_die


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def run_row(args, how, mode, may_die):
    wine = args.platform == "wine"
    install = tempfile.mkdtemp(prefix="client-")
    outside = tempfile.mkdtemp(prefix="client-out-")
    client = None
    try:
        exe = os.path.join(install, EXE)
        shutil.copyfile(args.runtime, exe)
        os.chmod(exe, 0o755)
        updater = os.path.join(install, "update.exe" if wine else "update")
        shutil.copyfile(args.updater, updater)
        os.chmod(updater, 0o755)
        download = os.path.join(outside, "download")
        shutil.copyfile(args.new, download)
        old, new = read(exe), read(download)
        open(os.path.join(install, "hold"), "w").close()  # the new build waits for "go"
        if args.lock_addon:
            # The Node.js library's update lock on Windows, beside the launcher as it ships.
            shutil.copyfile(args.lock_addon, os.path.join(install, "korvanix_update_lock.node"))

        if args.client == "node":
            script = os.path.join(TESTS, "clients", "node_client.js")
            argv = [exe, script, how, mode, download]
            if wine:
                argv = ["wine", exe, windows_path(script), how, mode, windows_path(download)]
        elif args.client == "go":
            argv = [exe, how, mode, install, download]
            if wine:
                argv = ["wine", exe, how, mode, windows_path(install), windows_path(download)]
        else:
            script = os.path.join(TESTS, "clients", "python_client.py")
            argv = [exe, "-B", script, how, mode, install, download]
        # A file, not a pipe: Node for Windows under Wine cannot write to a pipe (EBADF).
        with open(os.path.join(outside, "client.log"), "wb") as log:
            client = subprocess.Popen(argv, cwd=install, stdin=subprocess.DEVNULL, stdout=log,
                                      stderr=subprocess.STDOUT)

        def swapped():
            return read(exe) == new and read(os.path.join(install, "Launcher.bk")) == old

        def untouched():
            return (read(exe) == old and read(os.path.join(install, "Launcher.bin")) == new and
                    not os.path.exists(os.path.join(install, "Launcher.bk")))

        ended = wait_for(lambda: client.poll() is not None, 30)
        done = wait_for(swapped, 4 if may_die else 20)
        problems = []
        if not ended:
            problems.append("the launcher was never ended")
        if done:
            time.sleep(2)  # the new build is still running two seconds on, waiting for "go"
            if os.path.exists(os.path.join(install, "launcher.log")):
                problems.append("the new build did not wait")
            open(os.path.join(install, "go"), "w").close()
            log = os.path.join(install, "launcher.log")
            if not wait_for(lambda: (read(log) or b"").startswith(b"build=new"), 20):
                problems.append("the new build was not running two seconds on: " +
                                repr(read(log)))
            outcome = "updated, new build running"
        elif may_die and untouched():
            outcome = "ended before it could act: nothing moved, the staged build kept"
        else:
            names = sorted(os.listdir(install))
            problems.append("neither updated nor untouched: " + ", ".join(names))
            outcome = "broken"
        if any(name.startswith("Launcher.bin.part") for name in os.listdir(install)):
            problems.append("the staging left its temporary file")
        client_log = read(os.path.join(outside, "client.log")) or b""
        if problems and client_log:
            problems.append("client said: " + client_log.decode(errors="replace").strip())
        return outcome, problems
    finally:
        if client is not None and client.poll() is None:
            client.kill()
            client.wait()
        # What the row started finishes before its directory goes.
        if os.path.exists(os.path.join(install, "hold")):
            open(os.path.join(install, "go"), "w").close()
        time.sleep(0.5 if wine else 0.05)
        shutil.rmtree(install, ignore_errors=True)
        shutil.rmtree(outside, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    for name in ("platform", "client", "runtime", "updater", "new"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--lock-addon", default="")
    args = parser.parse_args()
    if not os.path.isfile(args.runtime):
        print(f"skipped: no {args.client} runtime at {args.runtime}")
        return 77
    failures = 0
    for how, mode, may_die in rows(args.client, args.platform == "wine"):
        outcome, problems = run_row(args, how, mode, may_die)
        print(f"{args.client:6} {how:13} {mode:4}  {outcome}" +
              "".join(f"\n    FAIL: {p}" for p in problems), flush=True)
        failures += bool(problems)
    print(f"{failures} failing rows")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
