#!/usr/bin/env python3
"""The outcomes the docs give, each an actual run of the real updater in a scratch install.

A table that follows a `<!-- outcomes: KIND -->` comment in the README or docs/ is checked here,
row by row. A row names the runs it speaks of in a comment, `<!-- runs: NAME, NAME -->`, each a
scenario of RUNS below (files, modes, a running launcher, a held lock, a volume, a user, an
injected refusal); `<!-- shown by: SUITE -->` instead names the suite that shows a row this file
cannot make. The kinds:

  status    (the README's exit statuses) | status | when |: every scenario is named by one row,
            and each run exits with its row's status;
  results   (integrating.md) | printed | launcher's name | `Launcher.bk` | `Launcher.bin` | `done`
            | started | a running launcher | when |: every scenario is named by one row, and each
            run leaves what its row says;
  modes     (integrating.md) | staged build's mode | the build it replaces | installed mode |
            printed |: each row is its own run;
  symptoms  (troubleshooting.md) | symptom | cause | ... |: each run a row names shows its
            symptom, and every scenario that shows a symptom is named by a row of it.

And for every run: nothing on standard error, and status 1 exactly when a launcher runs.

    check_outcomes.py --source=DIR --updater=U --old=OLD --new=NEW

As root, in a PID namespace of its own (tests/in_pid_namespace.sh): it starts launchers, mounts
small volumes and runs the updater as another user. Without root it says so and skips (77).
"""
import argparse
import concurrent.futures
import fcntl
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

from suite_files import read, wait_for

EXE = "Korvanix Launcher 2.0.exe"
ERRO = "Erro ao terminar o processo Korvanix Launcher 2.0.exe"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
OLDER = b"an older backup\n"
ERROR_PAGE = b"<html><body>502 Bad Gateway</body></html>\n"
# A script whose #! line the kernel cuts: every check passes, and the exec fails (ENOEXEC).
CUT_SCRIPT = b"#!" + b" " * 300 + b"/bin/sh\n"

# The scenarios: the install before the run (each name's content, "previous" being the installed
# build and "new" the staged one), and what else is there.
#   running    a process of the installed build runs ("hidden": not dumpable, as hardened
#              launchers make themselves); as_user runs it, and the updater, as another user
#   root_runs  the running launcher is root's, the install and the run another user's
#   inject     refusals made with strace's injection, for what cannot be made for real
#   volume     the install on a volume of its own: "full", "read-only", "no-inodes"
#   lock       another process holds the update lock through the run
#   planted    these names belong to another user
#   dir_mode   the install directory's mode
UPDATE = {EXE: "previous", "Launcher.bin": "new", "Launcher.bk": "older"}
RUNS = {
    "update": dict(files=UPDATE, running="yes"),
    "first-install": dict(files={"Launcher.bin": "new"}),
    "no-staged-build": dict(files={EXE: "previous"}, running="yes"),
    "nothing-to-do": dict(files={}),
    "error-page-staged": dict(files={**UPDATE, "Launcher.bin": "error-page"}, running="yes"),
    "staged-build-the-kernel-refuses": dict(files={**UPDATE, "Launcher.bin": "cut-script"},
                                            running="yes"),
    "full-volume": dict(files=UPDATE, running="yes", volume="full"),
    "backup-move-refused": dict(files=UPDATE, running="yes", inject=["rename:error=EIO"]),
    "replacing-move-refused": dict(files=UPDATE, running="yes",
                                   inject=["renameat2:error=EIO:when=1"]),
    "replacing-move-and-restore-refused": dict(files=UPDATE, running="yes",
                                               inject=["renameat2:error=EIO"]),
    "installed-build-not-executable": dict(files=UPDATE, modes={EXE: 0o644}),
    "read-only-install": dict(files=UPDATE, running="yes", volume="read-only"),
    # No older backup: its replacement would free an inode for `done`.
    "no-inode-left": dict(files={EXE: "previous", "Launcher.bin": "new"}, running="yes",
                          volume="no-inodes"),
    "lock-held": dict(files=UPDATE, running="yes", lock=True),
    "staged-name-another-users": dict(files=UPDATE, running="yes", planted=["Launcher.bin"]),
    "install-others-can-write": dict(files=UPDATE, running="yes", dir_mode=0o1777),
    "launcher-hides-its-executable": dict(files=UPDATE, running="hidden", as_user=True),
    "another-users-launcher-of-this-install": dict(files=UPDATE, running="yes", as_user=True,
                                                   root_runs=True),
}

# The words of the results and modes tables.
AS_IT_WAS = object()
NAMES = {"the new build": "new", "the previous build": "previous", "as it was": AS_IT_WAS,
         "nothing": None}
DONE = {"made": True, "not made": False}
STARTED = {"the new build": "new", "the previous build": "previous", "none": None}
RUNNING = {"ended": False, "runs on": True, "": None}


# The scenarios run side by side, and a process another thread starts holds, until its exec, every
# descriptor open at its fork: a build being written then cannot be started (ETXTBSY). So no
# program is written while a process is being started.
STARTING = threading.Lock()


def start(argv, **kwargs):
    with STARTING:
        return subprocess.Popen(argv, **kwargs)


def call(argv, timeout=30, **kwargs):
    child = start(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                  **kwargs)
    out, err = child.communicate(timeout=timeout)
    return subprocess.CompletedProcess(argv, child.returncode, out, err)


def content(name, args):
    return {"previous": read(args.old), "new": read(args.new), "older": OLDER,
            "error-page": ERROR_PAGE, "cut-script": CUT_SCRIPT}[name]


def launchers_in(install, but):
    """The processes, but `but`, whose executable is a file of `install`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            continue
        if os.path.dirname(exe.removesuffix(" (deleted)")) == install and int(pid) not in but:
            found.append(pid)
    return found


def run(name, scenario, args, tmp):
    """Runs scenario `scenario` in a scratch install of its own; what the run did."""
    base = os.path.join(tmp, name)
    install = os.path.join(base, "install")
    os.makedirs(install)
    mounted, lingering, lock_fd = False, None, None
    try:
        volume = scenario.get("volume")
        if volume:
            size = "size=1m" if volume != "no-inodes" else "size=1m,nr_inodes=16"
            if call(["mount", "-t", "tmpfs", "-o", size + ",mode=0755", "h46", install]).returncode:
                raise SystemExit(f"FAIL: {name}: no volume could be mounted")
            mounted = True
        # The stand-ins' reports go outside the install, which may be full or read-only.
        for log in ("launcher.log", "linger.log"):
            open(os.path.join(base, log), "wb").close()
            os.chmod(os.path.join(base, log), 0o666)
            os.symlink(os.path.join("..", log), os.path.join(install, log))
        updater = args.updater
        with STARTING:
            for file, build in scenario["files"].items():
                with open(os.path.join(install, file), "wb") as f:
                    f.write(content(build, args))
                os.chmod(os.path.join(install, file), scenario.get("modes", {}).get(file, 0o755))
            if scenario.get("as_user"):
                for path in [install] + [os.path.join(install, f) for f in scenario["files"]]:
                    os.chown(path, 65534, 65534)
                updater = os.path.join(base, "update")
                shutil.copyfile(args.updater, updater)
                os.chmod(updater, 0o755)
        for file in scenario.get("planted", []):
            os.chown(os.path.join(install, file), 65534, 65534)
        if scenario.get("dir_mode"):
            os.chmod(install, scenario["dir_mode"])
        if scenario.get("running"):
            mode = "--not-dumpable" if scenario["running"] == "hidden" else "--linger"
            as_user = scenario.get("as_user") and not scenario.get("root_runs")
            lingering = start((NOBODY if as_user else []) + [f"./{EXE}", mode], cwd=install,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
            if not wait_for(lambda: read(os.path.join(base, "linger.log")), 10):
                raise SystemExit(f"FAIL: {name}: the running launcher never came up")
        if volume == "full":
            fd = os.open(os.path.join(install, "filler"), os.O_WRONLY | os.O_CREAT, 0o644)
            try:
                for size in (65536, 4096, 512, 1):
                    while os.write(fd, b"f" * size) == size:
                        pass
            except OSError:
                pass
            os.close(fd)
        elif volume == "no-inodes":
            try:
                for n in range(100):
                    open(os.path.join(install, f"filler{n}"), "wb").close()
            except OSError:
                pass
        elif volume == "read-only":
            if call(["mount", "-o", "remount,ro", install]).returncode:
                raise SystemExit(f"FAIL: {name}: the volume could not be made read-only")
        if scenario.get("lock"):
            lock_fd = os.open(install, os.O_RDONLY | os.O_DIRECTORY)
            fcntl.flock(lock_fd, fcntl.LOCK_EX)
        command = (NOBODY if scenario.get("as_user") else []) + (
            ["strace", "-qqq", "-o", "/dev/null"] + [f"-einject={i}" for i in scenario["inject"]]
            if scenario.get("inject") else []) + [updater]
        done = call(command, cwd=install)
        if lock_fd is not None:
            os.close(lock_fd)
        # What the run started has started by now; wait for its report and its end.
        but = {lingering.pid} if lingering else set()
        if not wait_for(lambda: not launchers_in(install, but), 10):
            raise SystemExit(f"FAIL: {name}: a started launcher never ended")
        builds = {name: content(name, args)
                  for name in ("previous", "new", "older", "error-page", "cut-script")}

        def which(file):
            data = read(os.path.join(install, file))
            return next((k for k, v in builds.items() if v == data), data and "something else")

        log = (read(os.path.join(base, "launcher.log")) or b"").decode()
        exe = os.path.join(install, EXE)
        return {
            "before": scenario["files"],
            "printed": done.stdout.decode(errors="replace"),
            "stderr": done.stderr.decode(errors="replace"),
            "status": done.returncode,
            EXE: which(EXE), "Launcher.bk": which("Launcher.bk"),
            "Launcher.bin": which("Launcher.bin"),
            "done": os.path.exists(os.path.join(install, "done")),
            "started": [{"old": "previous"}.get(b, b)
                        for b in re.findall(r"^build=(\w+)", log, re.M)],
            "mode": os.stat(exe).st_mode & 0o7777 if os.path.exists(exe) else None,
            "still running": (lingering.poll() is None) if lingering else None,
        }
    finally:
        if lingering:
            lingering.kill()
            lingering.wait(timeout=10)
        if mounted:
            call(["umount", "-l", install])


def tables(path):
    """Each `<!-- outcomes: KIND -->` table of the page: (KIND, [row's cells, ...])."""
    found = []
    lines = open(path, encoding="utf-8").read().splitlines()
    for i, line in enumerate(lines):
        m = re.match(r"<!-- outcomes: (\w+) -->", line.strip())
        if not m:
            continue
        rows = []
        for row in lines[i + 1:]:
            if not row.strip().startswith("|"):
                break
            rows.append([c.strip() for c in re.split(r"(?<!\\)\|", row.strip())[1:-1]])
        found.append((m.group(1), rows[2:]))
    return found


def named_runs(cells):
    text = " ".join(cells)
    m = re.search(r"<!-- runs: ([\w, -]+?) -->", text)
    return [n.strip() for n in m.group(1).split(",")] if m else []


def printed_cell(cell):
    """The output a cell gives: `0`, `-1`, then any message; "nothing" for none."""
    cell = re.sub(r"<!--.*?-->", "", cell).strip()
    if cell.lower().startswith("nothing"):
        return ""
    lines = re.findall(r"`([^`]+)`", cell)
    return "".join(line if line == ERRO else line + "\n" for line in lines)


def plain(cell):
    return re.sub(r"<!--.*?-->", "", cell).strip().rstrip(",.")


def check_status(rows, seen, problems):
    named = {}
    for cells in rows:
        if not named_runs(cells):
            problems.append(f"status row {cells[1]} names no run")
        for name in named_runs(cells):
            named.setdefault(name, []).append(cells[0])
            if name in seen and str(seen[name]["status"]) != plain(cells[0]):
                problems.append(f"{name}: exits with {seen[name]['status']}, not {cells[0]}")
    return named


def shown_elsewhere(cells):
    return re.search(r"<!-- shown by: [\w.]+ -->", " ".join(cells))


def check_results(rows, seen, problems):
    named = {}
    for cells in rows:
        if shown_elsewhere(cells):
            continue
        if not named_runs(cells):
            problems.append(f"results row {cells[0]} names no run")
            continue
        if len(cells) != 8:
            problems.append(f"results row of {len(cells)} cells, not 8: {cells}")
            continue
        want = {"printed": printed_cell(cells[0])}
        try:
            want[EXE], want["Launcher.bk"], want["Launcher.bin"] = (
                NAMES[plain(c)] for c in cells[1:4])
            want["done"], want["started"] = DONE[plain(cells[4])], STARTED[plain(cells[5])]
            want["still running"] = RUNNING[plain(cells[6])]
        except KeyError as e:
            problems.append(f"results row {cells[0]}: no such word {e}")
            continue
        for name in named_runs(cells):
            named.setdefault(name, []).append(cells[0])
            got = seen.get(name)
            if not got:
                continue
            for key, value in want.items():
                actual = got[key]
                if key == "started":
                    actual = actual[-1] if actual else None
                if key == "still running" and (value is None or actual is None):
                    continue
                if value is AS_IT_WAS:
                    value = got["before"].get(key)
                elif value == "new" and key != "started":  # the staged build, whatever it is
                    value = got["before"].get("Launcher.bin")
                if actual != value:
                    problems.append(f"{name}: {key} {actual!r}, where the row {cells[0]} says "
                                    f"{value!r}")
    return named


# What each symptom of troubleshooting.md means of a run, by the words it starts with.
SYMPTOMS = [
    (r"No output", lambda r: r["printed"] == "" and r["status"] == 0),
    (r"`-1`, `-1`", lambda r: r["printed"].startswith("-1\n-1\n") and r["Launcher.bin"]),
    (r"`Erro ao terminar", lambda r: r["printed"] == ERRO),
    (r"`CreateProcess failed", lambda r: "CreateProcess failed (" in r["printed"]
     and not r["started"]),
    (r"`0`, `0`, then `CreateProcess failed", lambda r: r["printed"].startswith(
        "0\n0\nCreateProcess failed (") and r["started"] == ["previous"]),
    (r"No `done` after an update", lambda r: not r["done"] and r[EXE] == "new"),
    (r"Two launchers after an update", lambda r: r["started"] == ["new"] and r["still running"]),
]


def check_symptoms(rows, seen, problems):
    by_symptom, symptom = {}, None
    for cells in rows:
        if plain(cells[0]):
            symptom = next((s for s in SYMPTOMS if re.match(s[0], plain(cells[0]))), None)
        if not symptom:
            continue
        for name in named_runs(cells):
            by_symptom.setdefault(symptom[0], set()).add(name)
            if name in seen and not symptom[1](seen[name]):
                problems.append(f"{name}: named for the symptom {symptom[0]!r}, which it does not "
                                f"show: {seen[name]['printed']!r}, status {seen[name]['status']}")
    for pattern, shows in SYMPTOMS:
        for name, result in seen.items():
            if name in RUNS and shows(result) and name not in by_symptom.get(pattern, set()):
                problems.append(f"{name} shows the symptom {pattern!r}, and no row of it names it")


def mode_spec(cells):
    staged = int(plain(cells[0]).strip("`"), 8)
    before = plain(cells[1])
    files = {"Launcher.bin": "new"} if before == "none" else UPDATE
    modes = {"Launcher.bin": staged}
    if before != "none":
        modes[EXE] = int(before.strip("`"), 8)
    return dict(files=files, modes=modes)


def main():
    p = argparse.ArgumentParser()
    for name in ("source", "updater", "old", "new"):
        p.add_argument("--" + name, required=True)
    args = p.parse_args()
    for name in ("source", "updater", "old", "new"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    if os.geteuid() != 0:
        print("SKIP: the runs mount volumes and take another user: run as root")
        return 77
    pages = [os.path.join(args.source, "README.md")] + sorted(
        os.path.join(args.source, "docs", n) for n in os.listdir(os.path.join(args.source, "docs"))
        if n.endswith(".md"))
    found = [(os.path.relpath(page, args.source), kind, rows)
             for page in pages for kind, rows in tables(page)]
    runs = dict(RUNS)
    for page, kind, rows in found:
        if kind == "modes":
            for cells in rows:
                runs[f"mode {plain(cells[0])} over {plain(cells[1])}"] = mode_spec(cells)
    problems = []
    with tempfile.TemporaryDirectory(prefix="outcomes.") as tmp:
        os.chmod(tmp, 0o755)  # the other user's runs reach their installs
        # A launcher that hides its executable cannot be told from another install's by a run of
        # its user: that scenario runs alone, after the others, which run side by side.
        alone = [name for name, scenario in runs.items() if scenario.get("running") == "hidden"]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            futures = {name: pool.submit(run, name, scenario, args, tmp)
                       for name, scenario in runs.items() if name not in alone}
            seen = {name: f.result() for name, f in futures.items()}
        seen.update({name: run(name, runs[name], args, tmp) for name in alone})
    for name, r in seen.items():
        print(f"{name}: printed {r['printed']!r}, status {r['status']}, {EXE} {r[EXE]}, "
              f"Launcher.bk {r['Launcher.bk']}, Launcher.bin {r['Launcher.bin']}, done "
              f"{r['done']}, started {r['started']}, the old process still running "
              f"{r['still running']}, mode {oct(r['mode']) if r['mode'] is not None else None}")
        if r["stderr"]:
            problems.append(f"{name}: printed to standard error: {r['stderr']!r}")
        # The README: status 1 always means a launcher runs, 0 that the run started none.
        if r["status"] == 1 and not (r["started"] or r["still running"]):
            problems.append(f"{name}: status 1, and no launcher runs")
        if r["status"] == 0 and r["started"]:
            problems.append(f"{name}: status 0, and the run started {r['started']}")
    kinds = {kind for _, kind, _ in found}
    for kind in ("status", "results", "symptoms", "modes"):
        if kind not in kinds:
            problems.append(f"no outcomes table of kind {kind}")
    for page, kind, rows in found:
        where = []
        if kind == "status":
            named = check_status(rows, seen, where)
        elif kind == "results":
            named = check_results(rows, seen, where)
        elif kind == "symptoms":
            check_symptoms(rows, seen, where)
            named = None
        else:
            named = None
            for cells in rows:
                r = seen[f"mode {plain(cells[0])} over {plain(cells[1])}"]
                mode = plain(cells[2])
                want_mode = None if mode == "not installed" else int(mode.strip("`"), 8)
                got_mode = r["mode"] if r[EXE] == "new" else None
                if got_mode != want_mode or r["printed"] != printed_cell(cells[3]):
                    where.append(f"a {plain(cells[0])} build over {plain(cells[1])}: installed "
                                 f"{oct(got_mode) if got_mode else 'not'}, printed "
                                 f"{r['printed']!r}, where the row says {mode}, {cells[3]}")
        if named is not None:
            for name in RUNS:
                if len(named.get(name, [])) != 1:
                    where.append(f"{name} is named by {len(named.get(name, []))} rows, not one")
            for name in named:
                if name not in RUNS:
                    where.append(f"a row names {name}, which is no run here")
        problems += [f"{page} ({kind}): {w}" for w in where]
    for problem in problems:
        print("FAIL:", problem)
    print(f"{len(seen)} runs, {len(found)} tables, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
