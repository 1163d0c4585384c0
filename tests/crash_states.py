#!/usr/bin/env python3
"""Crash-state checker: what a power cut at any moment of an update can leave on disk.

A real run is recorded with strace: a stager writes Launcher.bin without a sync, as a download
does, then the real updater runs. The recorded calls become logical operations: directory
operations (create, rename, link, unlink), metadata (mode, and under NTFS sizes), data blocks, and
syncs. For every point at which the power could fail, every state a persistence model allows is
rebuilt and checked:

  P1  a complete, executable launcher under its name; between the backup move and the replacing
      move (no launcher, both builds complete under their other names) P4 must hold instead;
  P2  once the staged build has been synced (its data, then the directory holding its name),
      both builds complete under some name;
  P3  "done" only with the new build complete under the launcher's name;
  P4  one clean run of the real updater from that state leaves P1, and the new build in place
      wherever it survived complete.

States that only an incomplete staged file explains (a download that had not reached the disk
when the run began) are counted apart. With --no-syncs the recorded syncs are dropped, as if the
updater made none: the checker must then find the empty launcher it exists to catch.

With --refused, the staged build is one that passes every check before the moves and that the
kernel refuses to start (a "#!" line it cuts at 255 bytes before the interpreter's name): the run
installs it, its start fails, and the run puts it back under Launcher.bin and the previous build
under its name. Then P1 holds the previous build under the launcher's name outside the window in
which the refused build is installed, P3 is not asked ("done" is made before the start that finds
the refusal), and P4 asks for the previous build under its name and the new one kept.

With --win32-injector, the updater is update.exe, run under Wine through win32_fault, whose trace
gives its calls (the moves with their flags, the opens with their dispositions, FlushFileBuffers,
SetEndOfFile, DeleteFileA); the stager is recorded natively as before, and the states are those of
the NTFS-like model. A move's MOVEFILE_WRITE_THROUGH is not counted on to make it durable: what a
flag promises for a move done as a copy says nothing of a rename's log record.

  crash_states.py --updater=PATH --old=PATH (--new=PATH | --refused) [--no-syncs]
                  [--win32-injector=PATH]
"""

import argparse
import hashlib
import itertools
import os
import re
import shutil
import subprocess
import sys
import tempfile

from suite_files import wait_for

EXE = "Korvanix Launcher 2.0.exe"
STAGED = "Launcher.bin"
BACKUP = "Launcher.bk"
MARKER = "done"
NAMES = {EXE, STAGED, BACKUP, MARKER}
BLOCK = 4096  # the unit of data that persists or not; 64 KiB for update.exe's larger stand-in
MODELS = ("posix", "ordered", "ext4", "ntfs")

# Inodes present, and durable, before the stager starts.
OLD, OLDER = "old", "older"


class Op:
    """One logical operation. kind: creat, rename, link, unlink (directory); chmod, size
    (metadata); write (one data block); fsync (of one inode); dsync (of the directory)."""

    def __init__(self, kind, **fields):
        self.kind = kind
        self.__dict__.update(fields)
        self.index = -1

    @property
    def directory(self):
        return self.kind in ("creat", "rename", "link", "unlink")

    def __repr__(self):
        fields = {k: v for k, v in self.__dict__.items() if k not in ("kind", "index", "data")}
        return f"{self.kind}{fields}"


STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')
CALL = re.compile(r"^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+)")
FD = re.compile(r"^(\d+)<([^>]*)>")


def record(workdir, updater, new_build):
    """Runs the stager and the updater in `workdir` under strace; returns the trace's lines. The
    stager is dd, writing with plain writes (one block at a time) and never syncing, as a download
    does."""
    trace = workdir + ".trace"
    subprocess.run(
        ["strace", "-f", "-y", "-qq", "-s", "0", "-o", trace, "sh", "-c",
         'dd if="$1" of=Launcher.bin bs=$3 status=none && exec "$2"', "sh", new_build, updater,
         str(max(BLOCK, 8192))],
        cwd=workdir, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    with open(trace) as f:
        lines = f.read().splitlines()
    os.unlink(trace)
    return lines


def record_win32(workdir, updater, injector, new_build):
    """The stager under strace as in record(), then update.exe under Wine through win32_fault;
    returns both traces' lines."""
    stager = record(workdir, "/bin/true", new_build)
    trace = workdir + ".win32.trace"
    subprocess.run(["wine", injector, "--trace=" + windows_path(trace), "--",
                    windows_path(updater)],
                   cwd=workdir, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=300)
    with open(trace) as f:
        lines = f.read().splitlines()
    os.unlink(trace)
    return stager, lines


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def parse_win32(lines, state):
    """update.exe's file calls, as win32_fault noted them ("=CALL|ARG|..."), on top of `state`."""
    names, sizes, ops = state["names"], state["sizes"], state["ops"]
    handles = {}  # handle -> name
    for line in lines:
        if not line.startswith("="):
            continue
        call, *fields = line[1:].split("|")
        if call == "CreateFileA":
            name, disposition, handle, existed = fields[0], int(fields[2]), fields[3], fields[4]
            # INVALID_HANDLE_VALUE, as %p shows it in a 32-bit or a 64-bit process.
            if name not in NAMES or set(handle.upper()) == {"F"}:
                continue
            handles[handle] = name
            if existed == "new" and name not in names:
                state["fresh"] += 1
                ino = f"new{state['fresh']}"
                names[name] = ino
                sizes[ino] = 0
                ops.append(Op("creat", name=name, ino=ino))
            elif disposition in (2, 5) and name in names:  # CREATE_ALWAYS, TRUNCATE_EXISTING
                ops.append(Op("size", ino=names[name], size=0))
        elif call == "SetEndOfFile" and fields[1] == "1" and handles.get(fields[0]) in names:
            ops.append(Op("size", ino=names[handles[fields[0]]], size=0))
        elif call == "FlushFileBuffers" and fields[1] == "1" and handles.get(fields[0]) in names:
            ops.append(Op("fsync", ino=names[handles[fields[0]]]))
        elif call == "MoveFileExA" and fields[3] == "1":
            a, b = fields[0], fields[1]
            if a in NAMES and b in NAMES and a in names:
                ops.append(Op("rename", src=a, dst=b, over=b in names))
                names[b] = names.pop(a)
        elif call == "DeleteFileA" and fields[1] == "1" and fields[0] in names:
            ops.append(Op("unlink", name=fields[0]))
            del names[fields[0]]
    for i, op in enumerate(ops):
        op.index = i
    return ops


def parse(lines, workdir, new_size, state=None):
    """The logical operations of a trace, on the updater's names in `workdir`. `state`, when
    given, receives what the trace leaves, for a trace that follows."""
    names = {EXE: OLD, BACKUP: OLDER}  # name -> inode, as the program sees it
    sizes = {}  # inode -> bytes written so far
    fresh = 0
    ops = []

    def name_of(path):
        if path.startswith(workdir + "/"):
            path = path[len(workdir) + 1:]
        return path if path in NAMES else None

    for line in lines:
        m = CALL.match(line)
        if not m or int(m.group(3)) < 0:
            continue
        call, args, result = m.group(1), m.group(2), int(m.group(3))
        strings = STRING.findall(args)
        fd = FD.match(args)
        fd_path = fd.group(2) if fd else None
        if call == "openat" and len(strings) >= 1:
            # With -y the result is annotated too; the first string is the path opened.
            if strings[0] == "." or strings[0] == workdir:
                continue
            name = name_of(strings[0])
            if name is None:
                continue
            if "O_CREAT" in args and name not in names:
                fresh += 1
                ino = f"new{fresh}"
                names[name] = ino
                sizes[ino] = 0
                ops.append(Op("creat", name=name, ino=ino))
            elif "O_TRUNC" in args and name in names:
                ino = names[name]
                sizes[ino] = 0
                ops.append(Op("size", ino=ino, size=0))
        elif call == "write" and fd_path and name_of(fd_path):
            ino = names.get(name_of(fd_path))
            if ino is None or ino in (OLD, OLDER):
                continue
            start = sizes[ino]
            for off in range(start, start + result, BLOCK):
                ops.append(Op("write", ino=ino, off=off, len=min(BLOCK, start + result - off)))
            sizes[ino] = start + result
            ops.append(Op("size", ino=ino, size=sizes[ino]))
        elif call == "ftruncate" and fd_path and name_of(fd_path) in names:
            ino = names[name_of(fd_path)]
            sizes[ino] = int(args.split(",")[-1].strip())
            ops.append(Op("size", ino=ino, size=sizes[ino]))
        elif call == "fchmod" and fd_path and name_of(fd_path):
            mode = int(args.split(",")[-1].strip(), 8)
            ops.append(Op("chmod", ino=names[name_of(fd_path)], mode=mode))
        elif call in ("fsync", "fdatasync") and fd_path:
            if fd_path == workdir:
                ops.append(Op("dsync"))
            elif name_of(fd_path) in names:
                ops.append(Op("fsync", ino=names[name_of(fd_path)]))
        elif call in ("rename", "renameat", "renameat2") and len(strings) >= 2:
            a, b = name_of(strings[0]), name_of(strings[1])
            if a and b and a in names:
                ops.append(Op("rename", src=a, dst=b, over=b in names))
                names[b] = names.pop(a)
        elif call in ("link", "linkat") and len(strings) >= 2:
            a, b = name_of(strings[0]), name_of(strings[1])
            if a and b and a in names:
                ops.append(Op("link", src=a, dst=b))
                names[b] = names[a]
        elif call in ("unlink", "unlinkat") and len(strings) >= 1:
            a = name_of(strings[-1])
            if a and a in names:
                ops.append(Op("unlink", name=a))
                del names[a]
    for i, op in enumerate(ops):
        op.index = i
    if state is not None:
        state.update(names=names, sizes=sizes, ops=ops, fresh=fresh)
    return ops


def coverage(ops, k, model):
    """The operations before `k` that the syncs before `k` make durable."""
    required = set()
    for s in ops[:k]:
        if s.kind == "fsync":
            # The file's data, size and mode. A journalled file system commits its metadata in
            # order, so the metadata before the sync goes with it.
            required |= {o.index for o in ops[:s.index]
                         if getattr(o, "ino", None) == s.ino and o.kind in ("write", "size", "chmod")}
        if s.kind == "dsync":
            required |= {o.index for o in ops[:s.index] if o.directory}
        if model != "posix" and s.kind in ("fsync", "dsync"):
            required |= {o.index for o in ops[:s.index] if is_metadata(o, model)}
    return required


def is_metadata(op, model):
    """Under the ordered models, what persists in program order."""
    if op.directory or op.kind == "chmod":
        return True
    return op.kind == "size" and model == "ntfs"


def persisted_sets(ops, k, model):
    """Every set of operations before `k` that may be on disk after a power cut at `k`."""
    before = [o for o in ops[:k] if o.kind not in ("fsync", "dsync")]
    required = coverage(ops, k, model)
    if model == "posix":
        free = [o.index for o in before if o.index not in required]
        for n in range(len(free) + 1):
            for subset in itertools.combinations(free, n):
                yield required | set(subset)
        return
    meta = [o.index for o in before if is_metadata(o, model)]
    data = [o.index for o in before if not is_metadata(o, model)]
    least = max([i + 1 for i, m in enumerate(meta) if m in required], default=0)
    free_data = [d for d in data if d not in required]
    for j in range(least, len(meta) + 1):
        prefix = set(meta[:j])
        forced = set()
        if model == "ext4":
            # auto_da_alloc: a rename over an existing name flushes the file renamed.
            names = {EXE: OLD, BACKUP: OLDER}
            for o in ops[:k]:
                if o.index in prefix and o.kind == "rename" and o.over and o.src in names:
                    ino = names[o.src]
                    forced |= {w for w in data if ops[w].ino == ino and w < o.index}
                apply_directory(names, o, prefix)
        rest = [d for d in free_data if d not in forced]
        for n in range(len(rest) + 1):
            for subset in itertools.combinations(rest, n):
                yield prefix | required | forced | set(subset)


def apply_directory(names, op, persisted):
    if op.index not in persisted or not op.directory:
        return
    if op.kind == "creat":
        names[op.name] = op.ino
    elif op.kind == "rename" and op.src in names:
        names[op.dst] = names.pop(op.src)
    elif op.kind == "link" and op.src in names and op.dst not in names:
        names[op.dst] = names[op.src]
    elif op.kind == "unlink":
        names.pop(op.name, None)


def rebuild(ops, persisted, model, contents):
    """The directory a persisted set leaves: name -> (bytes, mode)."""
    names = {EXE: OLD, BACKUP: OLDER}
    data, size, mode = {}, {}, {OLD: 0o755, OLDER: 0o644}
    for o in ops:
        if o.index not in persisted:
            continue
        apply_directory(names, o, persisted)
        if o.kind == "creat":
            data[o.ino], size[o.ino], mode[o.ino] = bytearray(), 0, 0o644
        elif o.kind == "write" and o.ino in data:
            chunk = contents["new"][o.off:o.off + o.len]
            if len(data[o.ino]) < o.off + o.len:
                data[o.ino].extend(b"\0" * (o.off + o.len - len(data[o.ino])))
            data[o.ino][o.off:o.off + o.len] = chunk
            if model != "ntfs":
                size[o.ino] = max(size[o.ino], o.off + o.len)
        elif o.kind == "size" and o.ino in size:
            if model == "ntfs" or o.size == 0:
                size[o.ino] = o.size
        elif o.kind == "chmod" and o.ino in mode:
            mode[o.ino] = o.mode
    files = {}
    for name, ino in names.items():
        if ino == OLD:
            files[name] = (contents["old"], 0o755)
        elif ino == OLDER:
            files[name] = (b"older", 0o644)
        elif ino in data:
            body = bytes(data[ino][:size[ino]]).ljust(size[ino], b"\0")
            files[name] = (body, mode[ino])
    return files


def build_of(files, name, contents):
    """"old" or "new" when `name` holds that build complete, else None."""
    if name not in files:
        return None
    body = files[name][0]
    return "old" if body == contents["old"] else "new" if body == contents["new"] else None


WIN32 = False  # Windows files carry no execute bit
REFUSED = False  # the new build is one the kernel refuses to start


def runnable(files, name, contents):
    build = build_of(files, name, contents)
    return build is not None and not (REFUSED and build == "new") and \
        (WIN32 or files[name][1] & 0o100)


def run_updater(files, updater, scratch, contents):
    """P4's run: the state laid out in a directory, one clean run of the real updater."""
    d = tempfile.mkdtemp(dir=scratch)
    for name, (body, mode) in files.items():
        path = os.path.join(d, name)
        with open(path, "wb") as f:
            f.write(body)
        os.chmod(path, mode)
    run = subprocess.run(["wine", updater] if WIN32 else [updater], cwd=d, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         check=False, timeout=30)
    after = {}
    for name in NAMES:
        path = os.path.join(d, name)
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                after[name] = (f.read(), os.stat(path).st_mode & 0o777)
    # A complete build it started writes its report; the directory goes once it has.
    report = os.path.join(d, "launcher.log")
    started = run.returncode == 1 and runnable(after, EXE, contents)
    if started:
        wait_for(lambda: os.path.exists(report) and os.path.getsize(report) > 0, 5)
    shutil.rmtree(d, ignore_errors=True)
    return after


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--updater", required=True)
    ap.add_argument("--old", required=True)
    ap.add_argument("--new")
    ap.add_argument("--refused", action="store_true")
    ap.add_argument("--no-syncs", action="store_true")
    # With --no-syncs: stop at the first violation once a launcher without its data has been seen
    # too, which is all the checker's own test needs; without it, every state is counted.
    ap.add_argument("--until-found", action="store_true")
    ap.add_argument("--win32-injector")
    args = ap.parse_args()
    global WIN32, BLOCK, REFUSED
    WIN32 = args.win32_injector is not None
    REFUSED = args.refused
    if not REFUSED and args.new is None:
        ap.error("--new or --refused")
    if WIN32:
        BLOCK = 65536
    updater = os.path.realpath(args.updater)
    contents = {}
    with open(args.old, "rb") as f:
        contents["old"] = f.read()
    scratch = tempfile.mkdtemp()
    if REFUSED:
        # Two blocks, so that a torn copy shows.
        contents["new"] = b"#!" + b" " * 300 + b"/bin/sh\n" + b"#" * (2 * BLOCK) + b"\n"
        args.new = os.path.join(scratch, "refused")
        with open(args.new, "wb") as f:
            f.write(contents["new"])
    else:
        with open(args.new, "rb") as f:
            contents["new"] = f.read()
    try:
        work = os.path.join(scratch, "recorded")
        os.mkdir(work)
        with open(os.path.join(work, EXE), "wb") as f:
            f.write(contents["old"])
        os.chmod(os.path.join(work, EXE), 0o755)
        with open(os.path.join(work, BACKUP), "wb") as f:
            f.write(b"older")
        if WIN32:
            stager, win32 = record_win32(work, updater, os.path.realpath(args.win32_injector),
                                         os.path.realpath(args.new))
            state = {}
            parse(stager, work, len(contents["new"]), state)
            ops = parse_win32(win32, state)
        else:
            ops = parse(record(work, updater, os.path.realpath(args.new)), work,
                        len(contents["new"]))
        if args.no_syncs:
            ops = [o for o in ops if o.kind not in ("fsync", "dsync")]
            for i, o in enumerate(ops):
                o.index = i
        kinds = " ".join(o.kind for o in ops if o.kind != "write")
        print(f"{len(ops)} operations ({sum(o.kind == 'write' for o in ops)} data blocks): {kinds}")
        # The staged build is synced once its data and its name are: its fsync, then the
        # directory's. Before that, losing it is the unsynced download's doing.
        file_synced = min([o.index for o in ops if o.kind == "fsync" and o.ino.startswith("new")],
                          default=len(ops))
        synced_at = min([o.index + 1 for o in ops if o.kind == "dsync" and o.index > file_synced],
                        default=len(ops) + 1)
        backup_move = next(o.index for o in ops if o.kind == "rename" and o.src == EXE)

        total_violations = 0
        p4_cache = {}
        empty_launcher = False
        for model in ("ntfs",) if WIN32 else MODELS:
            seen = {}
            apart = 0
            violations = []
            for k in range(len(ops) + 1):
                for persisted in persisted_sets(ops, k, model):
                    files = rebuild(ops, persisted, model, contents)
                    key = tuple(sorted((n, hashlib.sha1(b).hexdigest(), m)
                                       for n, (b, m) in files.items()))
                    synced = k >= synced_at
                    if (key, synced) in seen:
                        continue
                    seen[(key, synced)] = True
                    # Empty, or under NTFS its size kept and its data never written: zeros.
                    if EXE in files and files[EXE][0].count(0) == len(files[EXE][0]):
                        empty_launcher = True
                    new_names = [n for n in files if build_of(files, n, contents) == "new"]
                    # A torn build still under the staged name is the download's doing; one
                    # under the launcher's name is the updater's.
                    if STAGED in files and build_of(files, STAGED, contents) is None and \
                            not synced:
                        apart += 1
                        continue
                    problems = []
                    mid_swap = (EXE not in files and build_of(files, BACKUP, contents) == "old"
                                and build_of(files, STAGED, contents) == "new"
                                and k > backup_move)
                    # Refused: installed until it is put back, P4 to bring the previous back.
                    mid_swap = mid_swap or (REFUSED and build_of(files, EXE, contents) == "new")
                    if not runnable(files, EXE, contents) and not mid_swap:
                        problems.append("P1: no complete runnable launcher")
                    if synced and not ("old" in [build_of(files, n, contents) for n in files]
                                       and new_names):
                        problems.append("P2: a build lost after the staged build was synced")
                    if MARKER in files and build_of(files, EXE, contents) != "new" and \
                            not REFUSED:
                        problems.append("P3: done without the new build in place")
                    if key not in p4_cache:
                        p4_cache[key] = run_updater(files, updater, scratch, contents)
                    after = p4_cache[key]
                    if not runnable(after, EXE, contents):
                        problems.append("P4: no runnable launcher after a clean run")
                    elif new_names and build_of(after, EXE, contents) != "new" and not REFUSED:
                        problems.append("P4: the surviving new build was not installed")
                    elif new_names and REFUSED and build_of(after, STAGED, contents) != "new":
                        problems.append("P4: the surviving refused build was not kept staged")
                    for p in problems:
                        listing = {n: (build_of(files, n, contents) or f"{len(b)} bytes", oct(m))
                                   for n, (b, m) in files.items()}
                        violations.append(f"{model}, cut at {k}: {p}: {listing}")
                    if args.until_found and violations and empty_launcher:
                        break
                if args.until_found and violations and empty_launcher:
                    break
            print(f"{model}: {len(seen)} distinct states, {apart} explained by an incomplete "
                  f"download, {len(violations)} violations")
            for v in violations[:10]:
                print("  " + v)
            total_violations += len(violations)
            if args.until_found and total_violations and empty_launcher:
                print(f"stopped at the first violation of {model} (--until-found)")
                break
        print(f"clean runs from a crash state: {len(p4_cache)}")
        if args.no_syncs:
            # The checker checked: without the syncs it must see the empty launcher.
            print(f"without syncs: {total_violations} violations, a launcher without its data "
                  f"{'found' if empty_launcher else 'NOT found'}")
            return 0 if total_violations > 0 and empty_launcher else 1
        return 0 if total_violations == 0 else 1
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
