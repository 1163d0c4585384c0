"""A launcher's update step in Python, on the library (sdk/python, docs/sdk-python.md): stage a
downloaded build as Launcher.bin beside the launcher, hand over to the updater, and exit. The
updater then ends this launcher if it still runs, swaps the build in and starts it; its result
lines are in Launcher.bin.result in the install.

    python3 launcher.py INSTALL_DIR DOWNLOADED_BUILD SHA256 [VERSION]
    python3 launcher.py INSTALL_DIR DOWNLOADED_BUILD --no-checksum   (trying it out only)

INSTALL_DIR is the directory of the launcher executable and the updater; a launcher frozen into
an executable of its own takes ku.install_dir_of_this_launcher(). VERSION is the staged build's,
which the new build compares with its own at its start (ku.last_outcome).
"""
import hashlib
import os
import sys

try:
    import korvanix_update as ku
except ImportError:  # run from the source tree, the library not installed
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "sdk",
                                    "python", "src"))
    import korvanix_update as ku


def stage_build(install_dir, downloaded, sha256, version="unversioned"):
    """The staging step, as the real-client suite (tests/clients/python_client.py) calls it."""
    ku.stage(install_dir, downloaded, sha256, version)


def start_updater(install_dir):
    """The hand-over step."""
    ku.hand_over(install_dir)


def main(argv):
    if len(argv) not in (4, 5):
        print("usage: launcher.py INSTALL_DIR DOWNLOADED_BUILD SHA256|--no-checksum [VERSION]",
              file=sys.stderr)
        return 2
    install_dir, downloaded, checksum = argv[1:4]
    version = argv[4] if len(argv) == 5 else "unversioned"
    if checksum == "--no-checksum":  # trying it out only: the download's own, which checks nothing
        try:
            with open(downloaded, "rb") as f:
                checksum = hashlib.sha256(f.read()).hexdigest()
        except OSError:
            checksum = ""
    try:
        stage_build(install_dir, downloaded, checksum, version)
    except ku.UpdateError as e:
        print(f"launcher: the build was not staged ({e.code.value}): {e}", file=sys.stderr)
        return 1
    try:
        start_updater(install_dir)
    except ku.UpdateError as e:
        print(f"launcher: the updater was not started ({e.code.value}): {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
