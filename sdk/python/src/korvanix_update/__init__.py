"""The launcher's half of an update, for Python: stage a downloaded build, hand over to the
updater, read on the next start what the last run did, and decide whether to try a staged build
again. Standard library only, Python 3.8 and later. See docs/sdk-python.md."""
import enum
import errno
import hashlib
import os
import subprocess
import sys
import time
from typing import List, Mapping, NamedTuple, Optional

__all__ = [
    "VERSION", "LAUNCHER_NAME", "UPDATER_NAME", "MAX_HANDOVERS", "LOCK_WAIT_S", "Outcome",
    "Decision", "ErrorCode", "UpdateError", "LastOutcome", "stage", "hand_over", "last_outcome",
    "retry_decision", "install_dir_of_this_launcher", "launcher_environment",
]

# The updater's version this library goes with (CMakeLists.txt's project(); checked by
# sdk_versions).
VERSION = "2.0.1.0"
_WINDOWS = os.name == "nt"

LAUNCHER_NAME = "Korvanix Launcher 2.0.exe"
UPDATER_NAME = "update.exe" if _WINDOWS else "update"
_STAGED = "Launcher.bin"
# On Linux a name ending in ".exe": on a vfat drive mounted with showexec only such names get
# execute bits, and a file keeps those of the name it was created under.
_STAGING = "Launcher.bin.part" if _WINDOWS else "Launcher.bin.part.exe"
_NOTE = "Launcher.bin.version"
_RESULT = "Launcher.bin.result"
_MARKER = "done"
# The updater waits this long for the update lock; staging waits as long by default.
LOCK_WAIT_S = 5.0
# A staged build is handed over at most this many times before it is downloaded again.
MAX_HANDOVERS = 3
# How long a rename refused by a sharing violation is tried again (Windows).
_SHARING_RETRY_S = 5.0


class Outcome(str, enum.Enum):
    APPLIED = "applied"
    REFUSED = "refused"
    PUT_BACK = "put-back"
    NOT_RUN = "not-run"
    NOTHING_STAGED = "nothing-staged"


class Decision(str, enum.Enum):
    HAND_OVER = "hand-over"
    DOWNLOAD = "download"


class ErrorCode(str, enum.Enum):
    BAD_ARGUMENT = "BAD_ARGUMENT"
    CHECKSUM_MISMATCH = "CHECKSUM_MISMATCH"
    LOCK_TIMEOUT = "LOCK_TIMEOUT"
    NO_SPACE = "NO_SPACE"
    UPDATER_MISSING = "UPDATER_MISSING"
    NOT_STARTED = "NOT_STARTED"
    IO = "IO"


class UpdateError(Exception):
    """A step failed; `code` (an ErrorCode) says which way."""

    def __init__(self, code: ErrorCode, message: str) -> None:
        super().__init__(message)
        self.code = code


class LastOutcome(NamedTuple):
    outcome: Outcome
    staged_version: Optional[str]  # the version last staged, None where none was noted
    updater_output: List[str]  # the updater's result lines, line endings removed


def _from_system(e: BaseException, what: str) -> UpdateError:
    if isinstance(e, UpdateError):
        return e
    full = isinstance(e, OSError) and (
        e.errno in (errno.ENOSPC, errno.EDQUOT) or getattr(e, "winerror", None) in (39, 112))
    return UpdateError(ErrorCode.NO_SPACE if full else ErrorCode.IO, f"{what}: {e}")


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _sync_dir(path: str) -> None:
    if _WINDOWS:
        return  # a directory cannot be opened for a flush there
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _replace(source: str, target: str) -> None:
    """os.replace, tried again while Windows refuses it for a file another process holds open."""
    deadline = time.monotonic() + _SHARING_RETRY_S
    while True:
        try:
            os.replace(source, target)
            return
        except PermissionError:
            if not _WINDOWS or time.monotonic() >= deadline:
                raise
            time.sleep(0.1)


class _UpdateLock:
    """The install's update lock, waited for at most `wait` seconds: flock on the directory
    itself (Linux), or the named mutex derived from the directory's file id (Windows)."""

    def __init__(self, install_dir: str, wait: float) -> None:
        self._dir, self._wait = install_dir, wait
        self._fd: Optional[int] = None
        self._mutex = None

    def __enter__(self) -> "_UpdateLock":
        deadline = time.monotonic() + self._wait
        if _WINDOWS:
            self._mutex = _win_take_mutex(self._dir, self._wait)
            return self
        import fcntl

        self._fd = os.open(self._dir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        while True:
            try:
                fcntl.flock(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return self
            except OSError as e:
                if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EINTR):
                    self._release()
                    raise
                if time.monotonic() >= deadline:
                    self._release()
                    raise UpdateError(ErrorCode.LOCK_TIMEOUT,
                                      f"another update held the install's lock past {self._wait} s"
                                      ) from e
                time.sleep(0.01)

    def sync(self) -> None:
        if self._fd is not None:
            os.fsync(self._fd)

    def _release(self) -> None:
        if self._fd is not None:
            os.close(self._fd)
            self._fd = None
        if self._mutex is not None:
            _win_release_mutex(self._mutex)
            self._mutex = None

    def __exit__(self, *exc: object) -> None:
        self._release()


def _win_take_mutex(install_dir: str, wait: float):  # pragma: no cover (Windows)
    import ctypes
    from ctypes import wintypes

    k32 = ctypes.WinDLL("kernel32", use_last_error=True)

    class Info(ctypes.Structure):
        _fields_ = [("attributes", wintypes.DWORD), ("created", wintypes.FILETIME),
                    ("accessed", wintypes.FILETIME), ("written", wintypes.FILETIME),
                    ("serial", wintypes.DWORD), ("size_high", wintypes.DWORD),
                    ("size_low", wintypes.DWORD), ("links", wintypes.DWORD),
                    ("index_high", wintypes.DWORD), ("index_low", wintypes.DWORD)]

    k32.CreateFileW.restype = wintypes.HANDLE
    k32.CreateMutexW.restype = wintypes.HANDLE
    invalid = wintypes.HANDLE(-1).value
    handle = k32.CreateFileW(install_dir, 0x80, 7, None, 3, 0x02000000, None)
    if handle == invalid:
        raise OSError(0, "the install directory cannot be opened", install_dir, ctypes.get_last_error())
    info = Info()
    try:
        if not k32.GetFileInformationByHandle(wintypes.HANDLE(handle), ctypes.byref(info)):
            raise OSError(0, "the install directory's id", install_dir, ctypes.get_last_error())
    finally:
        k32.CloseHandle(wintypes.HANDLE(handle))
    name = "Global\\Korvanix Launcher 2.0 update %08x-%08x%08x" % (
        info.serial, info.index_high, info.index_low)
    mutex = k32.CreateMutexW(None, False, name)
    if not mutex:
        raise OSError(0, "the update lock", name, ctypes.get_last_error())
    got = k32.WaitForSingleObject(wintypes.HANDLE(mutex), int(wait * 1000))
    if got not in (0, 0x80):  # taken, or taken over from an abandoned owner
        k32.CloseHandle(wintypes.HANDLE(mutex))
        raise UpdateError(ErrorCode.LOCK_TIMEOUT,
                          f"another update held the install's lock past {wait} s")
    return (k32, mutex)


def _win_release_mutex(held) -> None:  # pragma: no cover (Windows)
    from ctypes import wintypes

    k32, mutex = held
    k32.ReleaseMutex(wintypes.HANDLE(mutex))
    k32.CloseHandle(wintypes.HANDLE(mutex))


def _hash_file(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _copy_hashing(source: str, target: str) -> str:
    """Copies `source` to `target`, the bytes written hashed as they go, and flushes it."""
    digest = hashlib.sha256()
    with open(source, "rb") as src, open(target, "wb") as dst:
        for block in iter(lambda: src.read(1 << 20), b""):
            dst.write(block)
            digest.update(block)
        dst.flush()
        os.fsync(dst.fileno())  # FlushFileBuffers on Windows
    return digest.hexdigest()


class _Note(NamedTuple):
    version: str
    sha256: str
    handovers: int


def _read_note(install_dir: str) -> Optional[_Note]:
    try:
        with open(os.path.join(install_dir, _NOTE), encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    if not lines or not lines[0]:
        return None
    try:
        handovers = int(lines[2]) if len(lines) > 2 else 0
    except ValueError:
        handovers = 0
    return _Note(lines[0], lines[1] if len(lines) > 1 else "", handovers)


def _write_note(install_dir: str, note: _Note) -> None:
    """The note, written whole under a name of its own and renamed over the old one."""
    path = os.path.join(install_dir, _NOTE)
    part = path + ".part"
    try:
        with open(part, "w", encoding="utf-8", newline="\n") as f:
            f.write(f"{note.version}\n{note.sha256}\n{note.handovers}\n")
            f.flush()
            os.fsync(f.fileno())
        _replace(part, path)
    except BaseException:
        _remove(part)
        raise


def _result_lines(install_dir: str) -> List[str]:
    try:
        with open(os.path.join(install_dir, _RESULT), "rb") as f:
            text = f.read().decode("latin-1")
    except OSError:
        return []
    return [line.rstrip("\r") for line in text.split("\n") if line.rstrip("\r")]


def _unstage(install_dir: str, lock_wait: float) -> None:
    """Takes the staged build away, under the lock, with this library's notes of it."""
    staged = os.path.join(install_dir, _STAGED)
    if os.path.lexists(staged):
        with _UpdateLock(install_dir, lock_wait) as lock:
            _remove(staged)
            lock.sync()
    _remove(os.path.join(install_dir, _NOTE))
    _remove(os.path.join(install_dir, _RESULT))
    _sync_dir(install_dir)


def _install_dir(install_dir: str) -> str:
    if not install_dir:
        raise UpdateError(ErrorCode.BAD_ARGUMENT, "no install directory")
    path = os.path.abspath(install_dir)
    if not os.path.isdir(path):
        raise UpdateError(ErrorCode.BAD_ARGUMENT, f"no install directory at {path}")
    return path


def stage(install_dir: str, downloaded: str, sha256: str, version: str,
          lock_wait: float = LOCK_WAIT_S) -> None:
    """Stages `downloaded` as the install's next build, as version `version`. Its SHA-256 is
    checked before anything is written to the install, and again on the copy, which is made under
    a name of its own, flushed, and renamed onto Launcher.bin under the update lock. Raises
    UpdateError; then no build of this call is staged, and a build staged before stays as it
    was."""
    directory = _install_dir(install_dir)
    want = (sha256 or "").strip().lower()
    if len(want) != 64 or any(c not in "0123456789abcdef" for c in want):
        raise UpdateError(ErrorCode.BAD_ARGUMENT, "sha256 must be 64 hexadecimal digits")
    if not version or "\n" in version or "\r" in version:
        raise UpdateError(ErrorCode.BAD_ARGUMENT, "version must be one non-empty line")
    temporary = os.path.join(directory, _STAGING)
    staged = os.path.join(directory, _STAGED)
    in_place = os.path.abspath(downloaded) == temporary
    renamed = False
    try:
        if not in_place:
            try:
                got = _hash_file(downloaded)
            except OSError as e:
                raise UpdateError(ErrorCode.BAD_ARGUMENT, f"the download: {e}") from e
            if got != want:
                raise UpdateError(ErrorCode.CHECKSUM_MISMATCH,
                                  f"the download's SHA-256 is {got}, not {want}")
            _remove(temporary)
            got = _copy_hashing(downloaded, temporary)
        else:
            got = _hash_file(temporary)
            with open(temporary, "r+b") as f:
                os.fsync(f.fileno())
        if got != want:
            raise UpdateError(ErrorCode.CHECKSUM_MISMATCH,
                              f"the staged copy's SHA-256 is {got}, not {want}")
        if not _WINDOWS:
            os.chmod(temporary, 0o755)
        with _UpdateLock(directory, lock_wait) as lock:
            _replace(temporary, staged)
            renamed = True
            lock.sync()
        _write_note(directory, _Note(version, want, 0))
        _remove(os.path.join(directory, _RESULT))
        _sync_dir(directory)
    except BaseException as e:
        error = _from_system(e, "staging")
        try:
            _remove(temporary)
            if renamed:
                _unstage(directory, lock_wait)
        except (OSError, UpdateError):
            pass  # the first failure is the one to report
        if error is e or not isinstance(e, OSError):
            raise
        raise error from e


def launcher_environment() -> Mapping[str, str]:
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


def hand_over(install_dir: str, env: Optional[Mapping[str, str]] = None,
              lock_wait: float = LOCK_WAIT_S) -> None:
    """Starts the updater in the install directory, in a session of its own with no terminal
    (Linux) or detached from any console (Windows), with no handle of this process but its result
    file as its output, and the environment `env` (launcher_environment() by default). Returns
    once it runs; the launcher then exits, or the updater ends it. Raises UpdateError
    (UPDATER_MISSING, NOT_STARTED), and then takes away the build staged for it."""
    directory = _install_dir(install_dir)
    updater = os.path.join(directory, UPDATER_NAME)

    def fail(error: UpdateError) -> UpdateError:
        try:
            _unstage(directory, lock_wait)
        except (OSError, UpdateError):
            pass  # the failure to start is the one to report
        return error

    if not os.path.isfile(updater):
        raise fail(UpdateError(ErrorCode.UPDATER_MISSING, f"no updater at {updater}"))
    try:
        note = _read_note(directory)
        if note and os.path.exists(os.path.join(directory, _STAGED)):
            _write_note(directory, note._replace(handovers=note.handovers + 1))
        out = open(os.path.join(directory, _RESULT), "wb")
    except OSError as e:
        raise fail(_from_system(e, "the result file")) from e
    with out:
        options: dict = {}
        if _WINDOWS:
            # DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, out of the launcher's job where the
            # job allows it (CREATE_BREAKAWAY_FROM_JOB).
            flags = [0x00000008 | 0x00000200 | 0x01000000, 0x00000008 | 0x00000200]
        else:
            flags = [0]
            options["start_new_session"] = True
        for i, creationflags in enumerate(flags):
            try:
                # close_fds (the default) hands over the three streams only, on Windows too.
                subprocess.Popen([updater], cwd=directory, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.DEVNULL,
                                 env=dict(env if env is not None else launcher_environment()),
                                 creationflags=creationflags, **options)
                return
            except FileNotFoundError as e:
                raise fail(UpdateError(ErrorCode.UPDATER_MISSING, f"the updater: {e}")) from e
            except OSError as e:
                if _WINDOWS and i + 1 < len(flags) and getattr(e, "winerror", None) == 5:
                    continue  # a job that refuses breakaway
                raise fail(UpdateError(ErrorCode.NOT_STARTED, f"the updater: {e}")) from e


def last_outcome(install_dir: str, own_version: str) -> LastOutcome:
    """What the last run did, for a launcher at its start that runs version `own_version`: read
    from the note of the staged version, the updater's result lines (either line ending) and
    whether a build is still staged. Removes `done`, and the notes of a build applied or taken
    away."""
    directory = _install_dir(install_dir)
    if not own_version:
        raise UpdateError(ErrorCode.BAD_ARGUMENT, "own_version must be a non-empty string")
    note = _read_note(directory)
    output = _result_lines(directory)
    still_staged = os.path.exists(os.path.join(directory, _STAGED))
    try:
        _remove(os.path.join(directory, _MARKER))
        if note is None:
            outcome = Outcome.NOTHING_STAGED
        elif note.version == own_version or not still_staged:
            outcome = Outcome.APPLIED if note.version == own_version else Outcome.NOTHING_STAGED
            _remove(os.path.join(directory, _NOTE))
            _remove(os.path.join(directory, _RESULT))
        elif note.handovers == 0 or not output or output[0] not in ("0", "-1"):
            outcome = Outcome.NOT_RUN
        elif output[0] == "0":
            outcome = Outcome.PUT_BACK
        else:
            outcome = Outcome.REFUSED
    except OSError as e:
        raise _from_system(e, "reading the last outcome") from e
    return LastOutcome(outcome, note.version if note else None, output)


def retry_decision(install_dir: str, lock_wait: float = LOCK_WAIT_S) -> Decision:
    """Whether the staged build is to be handed over again: yes while it still matches the
    checksum it was staged with and has been handed over fewer than three times. Otherwise it is
    taken away (under the lock) and the answer is to download again."""
    directory = _install_dir(install_dir)
    note = _read_note(directory)
    staged = os.path.join(directory, _STAGED)
    try:
        if (note and os.path.exists(staged) and note.handovers < MAX_HANDOVERS and
                _hash_file(staged) == note.sha256):
            return Decision.HAND_OVER
        _unstage(directory, lock_wait)
    except OSError as e:
        raise _from_system(e, "the retry decision") from e
    return Decision.DOWNLOAD


def install_dir_of_this_launcher() -> Optional[str]:
    """The install directory when this process is the launcher itself (the runtime under the
    launcher's name, or a frozen launcher); None otherwise."""
    exe = sys.executable
    return os.path.dirname(os.path.abspath(exe)) if os.path.basename(exe) == LAUNCHER_NAME else None
