"""What the Python suites share: reading a scratch install's files, and bounded waits."""
import time


def read(path):
    """The bytes of the file at `path`, or None where there is none."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except (FileNotFoundError, IsADirectoryError):
        return None


def wait_for(condition, seconds):
    """Waits until `condition()` is true, at most `seconds`; what it last returned."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        result = condition()
        if result:
            return result
        time.sleep(0.02)
    return condition()
