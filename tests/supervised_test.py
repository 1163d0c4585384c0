#!/usr/bin/env python3
"""A launcher under a real service supervisor (supervisord, runit's runsv), run the way
docs/integrating.md gives: the supervisor starts it through a run script that waits for the
update lock, with KORVANIX_SUPERVISED set; the launcher starts the updater without it and with
KORVANIX_RESTARTED_BY_SUPERVISOR, so the build the updater starts leaves the start to the
supervisor. Each update must end with exactly one launcher, the new build, the supervisor's own,
which the supervisor's stop then stops. The same without the recipe is printed for comparison:
two launchers.

  supervised_test.py --updater=U --old=OLD --new=NEW   (exit 77: no supervisor installed)
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from suite_files import wait_for

EXE = "Korvanix Launcher 2.0.exe"

RUN_SCRIPT = """#!/bin/sh
# Waits for an update in progress, then runs the launcher, its build as the update left it.
cd "{install}" || exit 1
export KORVANIX_SUPERVISED=1
flock -w 10 . true
exec "./{exe}"
"""

PLAIN_RUN_SCRIPT = """#!/bin/sh
cd "{install}" || exit 1
exec "./{exe}"
"""

SUPERVISORD_CONF = """[unix_http_server]
file={scratch}/supervisor.sock
[supervisord]
nodaemon=true
logfile={scratch}/supervisord.log
pidfile={scratch}/supervisord.pid
[rpcinterface:supervisor]
supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface
[supervisorctl]
serverurl=unix://{scratch}/supervisor.sock
[program:launcher]
command=/bin/sh {scratch}/run
autorestart=true
startsecs=0
stopasgroup=true
killasgroup=true
"""


def launchers(install):
    """The pids of the processes running a file under the install's launcher name, with the
    parent of each."""
    exe = os.path.join(install, EXE)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            target = os.readlink(f"/proc/{entry}/exe")
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and target.removesuffix(" (deleted)") == exe:
            found.append((int(entry), int(fields[1])))
    return found


def read_exe(pid):
    try:
        with open(f"/proc/{pid}/exe", "rb") as f:
            return f.read()
    except OSError:
        return b""


def log_lines(install):
    try:
        with open(os.path.join(install, "launcher.log")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


class Supervisor:
    def __init__(self, kind, scratch):
        self.kind, self.scratch = kind, scratch
        if kind == "supervisord":
            conf = os.path.join(scratch, "supervisord.conf")
            with open(conf, "w") as f:
                f.write(SUPERVISORD_CONF.format(scratch=scratch))
            self.ctl = ["supervisorctl", "-c", conf]
            self.process = subprocess.Popen(["supervisord", "-c", conf], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)
        else:
            service = os.path.join(scratch, "service")
            os.mkdir(service)
            shutil.copy(os.path.join(scratch, "run"), os.path.join(service, "run"))
            os.chmod(os.path.join(service, "run"), 0o755)
            self.service = service
            self.process = subprocess.Popen(["runsv", service], stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL)

    def pid(self):
        return self.process.pid

    def stop_program(self):
        if self.kind == "supervisord":
            subprocess.run(self.ctl + ["stop", "launcher"], capture_output=True, timeout=30)
        else:
            subprocess.run(["sv", "-w", "10", "down", self.service], capture_output=True,
                           timeout=30)

    def close(self):
        if self.kind == "supervisord":
            subprocess.run(self.ctl + ["shutdown"], capture_output=True, timeout=30)
        else:
            subprocess.run(["sv", "exit", self.service], capture_output=True, timeout=30)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=20)


def one_update(args, kind, recipe):
    """The launchers left after an update, the supervisor's pid, and whether the supervisor's stop
    left none."""
    scratch = tempfile.mkdtemp()
    install = os.path.join(scratch, "install")
    os.mkdir(install)
    shutil.copy(args.old, os.path.join(install, EXE))
    shutil.copy(args.new, os.path.join(install, "Launcher.bin"))
    shutil.copy(args.updater, os.path.join(install, "update"))
    open(os.path.join(install, "stay"), "w").close()
    with open(os.path.join(scratch, "run"), "w") as f:
        f.write((RUN_SCRIPT if recipe else PLAIN_RUN_SCRIPT).format(install=install, exe=EXE))
    supervisor = Supervisor(kind, scratch)
    try:
        if not wait_for(lambda: any(l.startswith("build=old") for l in log_lines(install)), 20):
            raise RuntimeError(f"{kind} did not start the launcher")
        with open(os.path.join(install, "start-updater.old"), "w") as f:
            f.write(("" if recipe else "plain:") + os.path.join(install, "update"))
        # The supervised new build is up; give a second instance the time a restart takes.
        wait_for(lambda: any(l.startswith("build=new args") for l in log_lines(install)), 20)
        time.sleep(2.5)
        left = launchers(install)
        with open(args.new, "rb") as f:
            new = f.read()
        left = [(pid, parent, read_exe(pid) == new) for pid, parent in left]
        supervisor.stop_program()
        stopped = wait_for(lambda: not launchers(install), 10)
        return left, supervisor.pid(), stopped, log_lines(install)
    finally:
        supervisor.close()
        for pid, _ in launchers(install):
            os.kill(pid, signal.SIGKILL)
        shutil.rmtree(scratch, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--updater", required=True)
    p.add_argument("--old", required=True)
    p.add_argument("--new", required=True)
    p.add_argument("--rounds", type=int, default=3)
    args = p.parse_args()
    kinds = [k for k, tool in (("supervisord", "supervisord"), ("runit", "runsv"))
             if shutil.which(tool)]
    if not kinds:
        print("no service supervisor installed (supervisor, runit): skipped")
        return 77
    failures = 0
    for kind in kinds:
        for round_ in range(args.rounds):
            left, supervisor_pid, stopped, log = one_update(args, kind, True)
            ok = (len(left) == 1 and left[0][1] == supervisor_pid and left[0][2] and stopped)
            whose = "the supervisor's" if left and left[0][1] == supervisor_pid else "not its"
            build = "the new build" if left and left[0][2] else "not the new build"
            print(f"{kind}, round {round_}: {len(left)} launcher(s) after the update ({whose}, "
                  f"{build}); {'none' if stopped else 'some'} left after its stop"
                  f"{'' if ok else '; FAILED, log: ' + repr(log)}")
            failures += 0 if ok else 1
        left, _, _, _ = one_update(args, kind, False)
        print(f"{kind}, without the recipe: {len(left)} launcher(s) after the update")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
