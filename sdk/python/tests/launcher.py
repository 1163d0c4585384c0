"""A launcher built on the library, for the tests: run by a copy of Python under the launcher's
name in a scratch install, so that the updater ends and replaces the very process that staged the
build. Its version is the line "KVX-VERSION=..." at the end of its own executable.
    launcher.py start                                  the next-start check: prints the outcome
    launcher.py update DOWNLOAD SHA256 VERSION [stay]  stages, hands over, then exits or stays
    launcher.py retry                                  the retry decision, and the hand-over
A failure prints "error=CODE" and exits 1."""
import os
import re
import sys
import time

import korvanix_update as ku


def own_version() -> str:
    with open(sys.executable, "rb") as f:
        f.seek(max(0, os.fstat(f.fileno()).st_size - 64))
        m = re.search(rb"KVX-VERSION=([^\n]+)\n$", f.read())
    return m.group(1).decode() if m else "0"


def main(argv) -> int:
    install = ku.install_dir_of_this_launcher()
    lock_wait = float(os.environ.get("KUPD_LOCK_WAIT_MS", ku.LOCK_WAIT_S * 1000)) / 1000
    try:
        if argv[0] == "start":
            last = ku.last_outcome(install, own_version())
            print(f"outcome={last.outcome.value} staged={last.staged_version} "
                  f"output={','.join(last.updater_output)}", flush=True)
        elif argv[0] == "update":
            download, sha256, version = argv[1:4]
            ku.stage(install, download, sha256, version, lock_wait=lock_wait)
            ku.hand_over(install)
            print("handed-over", flush=True)
            if len(argv) > 4:
                time.sleep(30)
        elif argv[0] == "retry":
            decision = ku.retry_decision(install, lock_wait=lock_wait)
            print(f"decision={decision.value}", flush=True)
            if decision is ku.Decision.HAND_OVER:
                ku.hand_over(install)
    except ku.UpdateError as e:
        print(f"error={e.code.value}", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
