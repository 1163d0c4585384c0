"""A Python launcher for the real-client suite. It stages a build as the example launcher does,
starts the updater one of the ways launchers do, and then stays running until the updater ends
it, or exits at once.

    python_client.py HOW stay|exit INSTALL_DIR DOWNLOADED_BUILD

Run as the launcher itself: the interpreter copied under the launcher's name into INSTALL_DIR.
"""
import hashlib
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "examples"))
import launcher  # noqa: E402

how, mode, install_dir, downloaded = sys.argv[1:5]
updater = os.path.join(install_dir, "update")
with open(downloaded, "rb") as f:
    checksum = hashlib.sha256(f.read()).hexdigest()
launcher.stage_build(install_dir, downloaded, checksum)
ways = {
    "example": lambda: launcher.start_updater(install_dir),
    "popen": lambda: subprocess.Popen([updater], cwd=install_dir),
    "pipe": lambda: subprocess.Popen([updater], cwd=install_dir, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE),
    "new-session": lambda: subprocess.Popen([updater], cwd=install_dir, start_new_session=True),
    "shell": lambda: subprocess.Popen(f"'{updater}'", cwd=install_dir, shell=True),
    # Waits for the updater, which ends this launcher first.
    "run-capture": lambda: subprocess.run([updater], cwd=install_dir, capture_output=True),
}
ways[how]()
if mode == "exit":
    os._exit(0)
while True:
    time.sleep(1)  # until the updater ends this launcher
