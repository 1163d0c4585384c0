#!/usr/bin/env python3
"""A launcher that starts the updater with a parent-death signal and exits as soon as the start
call returns, as Go's SysProcAttr.Pdeathsig and Python's preexec_fn make it, many times: every run
must still finish, with the new build started.

  parent_death_test.py --updater=U --old=OLD --new=NEW [--rounds=N]
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

EXE = "Korvanix Launcher 2.0.exe"
PR_SET_PDEATHSIG = 1

# The launcher: Python's Popen returns once the updater's exec has happened; the launcher then
# exits at once, and its end sends the updater the signal.
LAUNCHER = r"""
import ctypes, signal, subprocess, sys, os
libc = ctypes.CDLL(None, use_errno=True)
def arm():
    libc.prctl(1, int(signal.SIG_NUM))
subprocess.Popen([sys.argv[1]], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL, preexec_fn=arm)
os._exit(0)
"""


def one_round(args, sig, scratch):
    shutil.copy(args.old, os.path.join(scratch, EXE))
    shutil.copy(args.new, os.path.join(scratch, "Launcher.bin"))
    launcher = LAUNCHER.replace("SIG_NUM", sig)
    subprocess.run([sys.executable, "-c", launcher, args.updater], cwd=scratch, check=True,
                   timeout=20)
    log = os.path.join(scratch, "launcher.log")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if os.path.exists(log):
            with open(log) as f:
                if f.read().startswith("build=new"):
                    return True
        time.sleep(0.01)
    return False


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--updater", required=True)
    p.add_argument("--old", required=True)
    p.add_argument("--new", required=True)
    p.add_argument("--rounds", type=int, default=50)
    args = p.parse_args()
    failed = 0
    for sig in ("SIGKILL", "SIGTERM"):
        lost = 0
        for _ in range(args.rounds):
            scratch = tempfile.mkdtemp()
            try:
                lost += 0 if one_round(args, sig, scratch) else 1
            finally:
                shutil.rmtree(scratch, ignore_errors=True)
        print(f"parent-death signal {sig}, launcher exiting at once: {args.rounds} runs, "
              f"{lost} lost")
        failed += lost
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
