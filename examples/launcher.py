"""A launcher's update step in Python: stage a downloaded build as Launcher.bin beside the
launcher, start the updater so that it outlives this process, and exit. The updater then ends
this launcher if it still runs, swaps the build in and starts it.

    python3 launcher.py INSTALL_DIR DOWNLOADED_BUILD SHA256 [LOG_FILE]
    python3 launcher.py INSTALL_DIR DOWNLOADED_BUILD --no-checksum   (trying it out only)

With LOG_FILE, the updater's result lines are appended to it.

INSTALL_DIR is the directory of the launcher executable and the updater; a launcher frozen into
an executable of its own (PyInstaller) may take its own directory instead.
"""
import errno
import hashlib
import os
import shutil
import subprocess
import sys
import time

WINDOWS = os.name == "nt"
# How long the update lock is waited for, as the updater waits for it.
LOCK_WAIT_S = 5
# How long a rename refused by a sharing violation is tried again: anti-malware scanners hold a
# fresh file open for a moment.
SHARING_RETRY_S = 5


class StagingError(Exception):
    """The build could not be staged; nothing was staged."""


def _temporary_name(install_dir):
    # On Linux a name ending in ".exe": on a vfat drive mounted with showexec only such names get
    # execute bits, and a file keeps those of the name it was created under.
    return os.path.join(install_dir, "Launcher.bin.part" if WINDOWS else "Launcher.bin.part.exe")


def _remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _replace(source, target):
    """os.replace, tried again while Windows refuses it for a file another process holds open."""
    deadline = time.monotonic() + SHARING_RETRY_S
    while True:
        try:
            os.replace(source, target)
            return
        except PermissionError:
            if not WINDOWS or time.monotonic() >= deadline:
                raise
            time.sleep(0.1)


def _take_update_lock(dir_fd):
    """flock on the install directory itself, waited for at most LOCK_WAIT_S."""
    import fcntl

    deadline = time.monotonic() + LOCK_WAIT_S
    while True:
        try:
            fcntl.flock(dir_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except OSError as e:
            if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EINTR):
                raise
            if time.monotonic() >= deadline:
                raise StagingError("another update holds the install's lock") from e
            time.sleep(0.01)


def stage_build(install_dir, downloaded, sha256, check=True):
    """Writes the build under a name of its own, checks it against `sha256`, puts it on disk, and
    only then gives it the staged name: the updater never sees a torn or unchecked build. A
    temporary file an earlier attempt left is removed first, unless it is `downloaded` itself.
    `check=False` skips the checksum, for trying the updater out only."""
    if check and not sha256:
        raise StagingError("no checksum for the download: pass one, or check=False on purpose")
    install_dir = os.path.abspath(install_dir)
    temporary = _temporary_name(install_dir)
    staged = os.path.join(install_dir, "Launcher.bin")
    # A download made under the temporary name itself, as the docs suggest, is used where it is.
    in_place = os.path.abspath(downloaded) == temporary
    if not in_place:
        _remove(temporary)
    try:
        if not in_place:
            shutil.copyfile(downloaded, temporary)
        with open(temporary, "r+b") as f:
            if check:
                digest = hashlib.sha256()
                for block in iter(lambda: f.read(1 << 20), b""):
                    digest.update(block)
                if digest.hexdigest() != sha256.strip().lower():
                    raise StagingError("the download does not match its checksum")
            f.flush()
            os.fsync(f.fileno())  # FlushFileBuffers on Windows
        if WINDOWS:
            # The rename is atomic, and the updater refuses a file still open for writing.
            _replace(temporary, staged)
            return
        os.chmod(temporary, 0o755)
        # The update lock, held around the rename only.
        dir_fd = os.open(install_dir, os.O_RDONLY | os.O_DIRECTORY)
        try:
            _take_update_lock(dir_fd)
            os.rename(temporary, staged)
            os.fsync(dir_fd)
        finally:
            os.close(dir_fd)
    finally:
        _remove(temporary)


def updater_environment():
    """The environment the launcher itself was started with: a frozen launcher's bootloader
    (PyInstaller) puts its own variables and library path in this process's environment, and a
    new build that inherited them would take them for its own."""
    env = dict(os.environ)
    if getattr(sys, "frozen", False):
        for name in list(env):
            if name.startswith("_PYI_") or name == "_MEIPASS2":
                del env[name]
        for name in ("LD_LIBRARY_PATH", "DYLD_LIBRARY_PATH"):
            original = env.pop(name + "_ORIG", None)
            if original is not None:
                env[name] = original
            else:
                env.pop(name, None)
    return env


def start_updater(install_dir, log=None):
    """Starts the updater in its own session (Linux) or without a console window (Windows), with
    no pipe of ours and the launcher's own environment: the updater ends this process, and
    nothing that ends with it may take the updater or the new build along. With `log`, its result
    lines are appended to that file, for reading in the field; otherwise they are dropped. Raises
    OSError when it could not be started."""
    install_dir = os.path.abspath(install_dir)
    updater = os.path.join(install_dir, "update.exe" if WINDOWS else "update")
    options = {"creationflags": subprocess.CREATE_NO_WINDOW} if WINDOWS else {
        "start_new_session": True}
    out = open(log, "ab") if log else subprocess.DEVNULL
    try:
        return subprocess.Popen([updater], cwd=install_dir, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.DEVNULL,
                                env=updater_environment(), **options)
    finally:
        if log:
            out.close()


def main(argv):
    if len(argv) not in (4, 5):
        print("usage: launcher.py INSTALL_DIR DOWNLOADED_BUILD SHA256|--no-checksum [LOG_FILE]",
              file=sys.stderr)
        return 2
    install_dir, downloaded, checksum = argv[1], argv[2], argv[3]
    log = argv[4] if len(argv) == 5 else None
    check = checksum != "--no-checksum"
    try:
        stage_build(install_dir, downloaded, checksum if check else None, check=check)
    except (OSError, StagingError) as e:
        print(f"launcher: the build was not staged: {e}", file=sys.stderr)
        return 1
    try:
        start_updater(install_dir, log)
    except OSError as e:
        print(f"launcher: the updater was not started: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
