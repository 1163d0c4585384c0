"""The library against the real updater: a launcher built on it (launcher.py, run by a copy of
Python under the launcher's name) stages a build, hands over, is ended by the updater, and on its
next start tells the outcome; every failure names its code and leaves no staged build.
Run by CTest in a PID namespace of its own (sdk/CMakeLists.txt), given
  KUPD_UPDATER  the updater      KUPD_LOCKER    a program that holds the lock: PROG --lock DIR
  KUPD_INJECTOR syscall_fault, to fail the updater's second move (put back)
  KUPD_RUNTIME  the Python to copy under the launcher's name (this one by default)"""
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "src"))
import korvanix_update as ku  # noqa: E402

LAUNCHER = os.path.join(HERE, "launcher.py")
UPDATER = os.environ.get("KUPD_UPDATER", "")
RUNTIME = os.path.realpath(os.environ.get("KUPD_RUNTIME", sys.executable))


def sha(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out: " + what)
        time.sleep(0.02)


@unittest.skipUnless(UPDATER, "KUPD_UPDATER names no updater")
class RealUpdater(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="sdk-python-")
        with open(RUNTIME, "rb") as f:
            runtime = f.read()
        cls.old = runtime + b"\nKVX-VERSION=1.0\n"
        cls.new = runtime + b"\nKVX-VERSION=2.0\n"
        cls.new_download = cls.download("new", cls.new)
        # Where the build is never run, a small one serves.
        cls.small = b"a build that is never run\n"
        cls.small_download = cls.download("small", cls.small)
        cls.installs = 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def download(cls, name, data):
        path = os.path.join(cls.scratch, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def install(self):
        RealUpdater.installs += 1
        app = os.path.join(self.scratch, f"app{self.installs}")
        os.mkdir(app)
        with open(os.path.join(app, ku.LAUNCHER_NAME), "wb") as f:
            f.write(self.old)
        os.chmod(os.path.join(app, ku.LAUNCHER_NAME), 0o755)
        shutil.copyfile(UPDATER, os.path.join(app, ku.UPDATER_NAME))
        os.chmod(os.path.join(app, ku.UPDATER_NAME), 0o755)
        return app

    def launch(self, app, *args, **env):
        """Runs the installed launcher with `args`: its output line, its status (negative: the
        signal that ended it)."""
        r = subprocess.run([os.path.join(app, ku.LAUNCHER_NAME), "-B", LAUNCHER, *args], cwd=app,
                           env={**os.environ, "PYTHONPATH": os.path.join(HERE, "..", "src"), **env},
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=40)
        return r.stdout.decode().strip(), r.returncode

    def handed_over(self, result):
        out, status = result
        self.assertTrue(out in ("handed-over", "decision=hand-over") or status == -signal.SIGKILL,
                        f"not handed over: {result}")

    def run_finished(self, app):
        wait_for(lambda: os.path.exists(os.path.join(app, "done")) and
                 (read(os.path.join(app, "Launcher.bin.result")) or b"").count(b"\n") >= 2,
                 20, "the updater run")

    def test_applied(self):
        app = self.install()
        out, status = self.launch(app, "update", self.new_download, sha(self.new), "2.0", "stay")
        self.assertEqual(status, -signal.SIGKILL, f"the updater did not end the launcher: {out}")
        self.run_finished(app)
        self.assertEqual(read(os.path.join(app, ku.LAUNCHER_NAME)), self.new)
        self.assertEqual(read(os.path.join(app, "Launcher.bk")), self.old)
        self.assertEqual(self.launch(app, "start")[0], "outcome=applied staged=2.0 output=0,0")
        self.assertEqual(sorted(os.listdir(app)), [ku.LAUNCHER_NAME, "Launcher.bk", ku.UPDATER_NAME])

    def test_refused(self):
        for what, data in [("a truncated build", self.new[:4096]),
                           ("an error page", b"<html><body>502 Bad Gateway</body></html>\n")]:
            with self.subTest(what):
                app = self.install()
                out, status = self.launch(app, "update", self.download("bad", data), sha(data),
                                          "2.0", "stay")
                self.assertEqual(status, -signal.SIGKILL, out)
                self.run_finished(app)
                self.assertEqual(read(os.path.join(app, ku.LAUNCHER_NAME)), self.old)
                self.assertEqual(self.launch(app, "start")[0],
                                 "outcome=refused staged=2.0 output=-1,-1")
                self.assertIs(ku.retry_decision(app), ku.Decision.HAND_OVER)

    @unittest.skipUnless(os.environ.get("KUPD_INJECTOR"), "no syscall_fault (KUPD_INJECTOR): x86-64 only")
    def test_put_back(self):
        app = self.install()
        real = os.path.join(self.scratch, "update-real")
        shutil.copyfile(UPDATER, real)
        os.chmod(real, 0o755)
        # The updater's second rename fails, as on a volume that refuses it.
        with open(os.path.join(app, ku.UPDATER_NAME), "w") as f:
            f.write(f'#!/bin/sh\nexec "{os.environ["KUPD_INJECTOR"]}" '
                    f'--fault=renameat2:1:error=5 -- "{real}"\n')
        out, status = self.launch(app, "update", self.new_download, sha(self.new), "2.0", "stay")
        self.assertEqual(status, -signal.SIGKILL, out)
        self.run_finished(app)
        self.assertEqual(read(os.path.join(app, ku.LAUNCHER_NAME)), self.old)
        self.assertEqual(read(os.path.join(app, "Launcher.bin")), self.new)
        self.assertEqual(self.launch(app, "start")[0], "outcome=put-back staged=2.0 output=0,-1")

    def test_failures_stage_nothing(self):
        def hold_lock(app):
            # Its cwd outside the install, where it notes that it lingers.
            locker = subprocess.Popen([os.environ["KUPD_LOCKER"], "--lock", app], cwd=self.scratch,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: subprocess.run(["flock", "-n", app, "true"]).returncode != 0, 10,
                     "the lock taken")
            return lambda: (locker.kill(), locker.wait())

        rows = [("the lock held", "LOCK_TIMEOUT", hold_lock, sha(self.small)),
                ("the updater missing", "UPDATER_MISSING",
                 lambda app: os.remove(os.path.join(app, ku.UPDATER_NAME)), sha(self.small)),
                ("a checksum mismatch", "CHECKSUM_MISMATCH", lambda app: None, sha(b"other"))]
        for what, code, arrange, checksum in rows:
            with self.subTest(what):
                app = self.install()
                undo = arrange(app)
                try:
                    before = sorted(os.listdir(app))
                    out, status = self.launch(app, "update", self.small_download, checksum, "2.0",
                                              KUPD_LOCK_WAIT_MS="300")
                    self.assertEqual((out, status), (f"error={code}", 1))
                    self.assertEqual(sorted(os.listdir(app)), before)
                    self.assertEqual(read(os.path.join(app, ku.LAUNCHER_NAME)), self.old)
                finally:
                    if undo:
                        undo()

    def test_retry_limit(self):
        page = b"<html>not found</html>\n"
        app = self.install()
        self.handed_over(self.launch(app, "update", self.download("page", page), sha(page), "2.0"))
        for run in range(1, ku.MAX_HANDOVERS + 1):
            self.run_finished(app)
            self.assertEqual(self.launch(app, "start")[0], "outcome=refused staged=2.0 output=-1,-1")
            if run < ku.MAX_HANDOVERS:
                self.handed_over(self.launch(app, "retry"))
            else:
                self.assertEqual(self.launch(app, "retry")[0], "decision=download")
        self.assertEqual(sorted(os.listdir(app)), [ku.LAUNCHER_NAME, ku.UPDATER_NAME])
        # A staged build that no longer matches its checksum is not handed over at all.
        again = self.install()
        self.handed_over(self.launch(again, "update", self.download("page", page), sha(page), "2.0"))
        self.run_finished(again)
        with open(os.path.join(again, "Launcher.bin"), "ab") as f:
            f.write(b"x")
        self.assertEqual(self.launch(again, "retry")[0], "decision=download")
        self.assertFalse(os.path.exists(os.path.join(again, "Launcher.bin")))

    def test_frozen_by_pyinstaller(self):
        self.skipTest("PyInstaller: Debian 12 packages none, and no package index is reached here, "
                      "so no launcher is frozen")

    def test_not_run_then_nothing_staged(self):
        app = self.install()
        ku.stage(app, self.small_download, sha(self.small), "2.0")
        self.assertEqual(self.launch(app, "start")[0], "outcome=not-run staged=2.0 output=")
        os.remove(os.path.join(app, "Launcher.bin"))
        self.assertEqual(self.launch(app, "start")[0], "outcome=nothing-staged staged=2.0 output=")
        self.assertEqual(self.launch(app, "start")[0], "outcome=nothing-staged staged=None output=")


if __name__ == "__main__":
    unittest.main()
