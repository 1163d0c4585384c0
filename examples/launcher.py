"""A launcher's update step in Python: stage a downloaded build as Launcher.bin beside the
launcher, start the updater so that it outlives this process, and exit. The updater then ends
this launcher if it still runs, swaps the build in and starts it.

    python3 launcher.py INSTALL_DIR DOWNLOADED_BUILD [SHA256]
"""
import hashlib
import os
import shutil
import subprocess
import sys

WINDOWS = os.name == "nt"


def stage_build(install_dir, downloaded, sha256=None):
    """Writes the build under a name of its own, checks it, puts it on disk, and only then gives
    it the staged name: the updater never sees a torn or unchecked build."""
    # On Linux a name ending in ".exe": on a vfat drive mounted with showexec only such names get
    # execute bits, and a file keeps those of the name it was created under.
    temporary = os.path.join(install_dir, "Launcher.bin.part" if WINDOWS else "Launcher.bin.part.exe")
    staged = os.path.join(install_dir, "Launcher.bin")
    shutil.copyfile(downloaded, temporary)
    with open(temporary, "r+b") as f:
        if sha256 and hashlib.sha256(f.read()).hexdigest() != sha256.lower():
            f.close()
            os.unlink(temporary)
            raise ValueError("the download does not match its checksum")
        f.flush()
        os.fsync(f.fileno())  # FlushFileBuffers on Windows
    if WINDOWS:
        # The rename is atomic, and the updater refuses a file still open for writing.
        os.replace(temporary, staged)
        return
    import fcntl

    os.chmod(temporary, 0o755)
    # The update lock: flock on the directory itself, held around the rename only.
    dir_fd = os.open(install_dir, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(dir_fd, fcntl.LOCK_EX)
        os.rename(temporary, staged)
        os.fsync(dir_fd)
    finally:
        os.close(dir_fd)


def start_updater(install_dir):
    """Starts the updater in its own session (Linux) or without a console window (Windows), with
    no pipe of ours: the updater ends this process, and nothing that ends with it may take the
    updater or the new build along."""
    updater = os.path.join(install_dir, "update.exe" if WINDOWS else "update")
    options = {"creationflags": subprocess.CREATE_NO_WINDOW} if WINDOWS else {
        "start_new_session": True}
    return subprocess.Popen([updater], cwd=install_dir, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **options)


if __name__ == "__main__":
    install_dir, downloaded = sys.argv[1], sys.argv[2]
    stage_build(install_dir, downloaded, sys.argv[3] if len(sys.argv) > 3 else None)
    start_updater(install_dir)
