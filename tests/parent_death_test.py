#!/usr/bin/env python3
"""Launchers that start the updater with a parent-death signal and exit as soon as the start call
returns: Python's Popen with a preexec_fn that sets it, and Go's SysProcAttr.Pdeathsig (the Go
client, tests/clients/go_client), each with SIGKILL and SIGTERM, many times.

Every run must end one of two ways: the update done and the new build running, or, where the
signal came while the kernel was still executing the updater (before its first instruction, the
one moment it cannot drop the signal), nothing touched and the staged build still waiting. Any
other state fails. The counts of each are printed: they are the figures docs/behaviour.md gives.

  parent_death_test.py --updater=U --old=OLD --new=NEW [--go-client=GO] [--rounds=N]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

from suite_files import read, wait_for

EXE = "Korvanix Launcher 2.0.exe"

# Python's Popen returns once the updater's exec has happened; the launcher then exits at once,
# and its end sends the updater the signal.
PYTHON_LAUNCHER = r"""
import ctypes, signal, subprocess, sys, os
libc = ctypes.CDLL(None, use_errno=True)
def arm():
    libc.prctl(1, int(signal.SIG_NUM))
subprocess.Popen([sys.argv[1]], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL, preexec_fn=arm)
os._exit(0)
"""


def running_from(directory):
    """Whether any process runs a program of `directory` (the suite runs in a PID namespace)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.path.dirname(os.readlink(f"/proc/{pid}/exe")) == directory:
                return True
        except OSError:
            pass
    return False


def one_round(args, way, sig, scratch, download):
    exe = os.path.join(scratch, EXE)
    shutil.copy(args.old, exe)
    updater = os.path.join(scratch, "update")
    shutil.copy(args.updater, updater)
    old, new = read(exe), read(download)
    if way == "python":
        shutil.copy(download, os.path.join(scratch, "Launcher.bin"))
        argv = [sys.executable, "-c", PYTHON_LAUNCHER.replace("SIG_NUM", sig), updater]
    else:
        argv = [args.go_client, "pdeathsig-" + sig[3:].lower(), "exit", scratch, download]
    subprocess.run(argv, cwd=scratch, check=True, timeout=20, stdin=subprocess.DEVNULL)

    # Until the new build reports, or nothing runs from the install any more.
    log = os.path.join(scratch, "launcher.log")
    wait_for(lambda: (read(log) or b"").startswith(b"build=new") or not running_from(scratch), 10)
    names = sorted(os.listdir(scratch))
    if (read(log) or b"").startswith(b"build=new"):
        if read(exe) == new and read(os.path.join(scratch, "Launcher.bk")) == old:
            return "completed", None
        return "broken", "the new build ran, but the files are " + ", ".join(names)
    # Ended before its first instruction: nothing may have been touched.
    if (read(exe) == old and read(os.path.join(scratch, "Launcher.bin")) == new and
            names == [EXE, "Launcher.bin", "update"]):
        return "ended with nothing touched", None
    return "broken", "no new build running, and the files are " + ", ".join(names)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--updater", required=True)
    p.add_argument("--old", required=True)
    p.add_argument("--new", required=True)
    p.add_argument("--go-client")
    p.add_argument("--rounds", type=int, default=25)
    args = p.parse_args()
    broken = 0
    ways = ["python"] + (["go"] if args.go_client else [])
    if not args.go_client:
        print("no Go client: the Go launcher is not tried")
    outside = tempfile.mkdtemp()
    try:
        download = os.path.join(outside, "download")
        shutil.copy(args.new, download)
        for way in ways:
            for sig in ("SIGKILL", "SIGTERM"):
                counts = {}
                for _ in range(args.rounds):
                    scratch = os.path.realpath(tempfile.mkdtemp())
                    try:
                        outcome, problem = one_round(args, way, sig, scratch, download)
                    finally:
                        shutil.rmtree(scratch, ignore_errors=True)
                    counts[outcome] = counts.get(outcome, 0) + 1
                    if problem:
                        print(f"    FAIL ({way}, {sig}): {problem}")
                        broken += 1
                print(f"{way:6} launcher, parent-death signal {sig}, exiting at once: "
                      f"{args.rounds} runs: " +
                      ", ".join(f"{n} {outcome}" for outcome, n in sorted(counts.items())),
                      flush=True)
    finally:
        shutil.rmtree(outside, ignore_errors=True)
    print(f"{broken} runs left a broken install")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())
