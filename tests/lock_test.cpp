// The update lock: a holder keeps a run waiting, a holder past the wait ends it touching nothing,
// a launcher that checks it at its start gets it, flock around a run and two spellings of one
// directory share it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "case_runner.h"
#include "harness.h"
#include "run_checks.h"

namespace {

using cases::Case;
using cases::kExe;
using cases::On;
using namespace checks;

// A launcher that holds the update lock (flock on the directory, or the mutex named after it)
// keeps the updater waiting before it touches the launcher or a file. Ending the holder releases
// the lock, as a crash would: then the run goes on as usual.
TEST(Lock, HeldFromOutsideKeepsTheRunWaiting) {
  harness::ScratchDir dir, elsewhere;
  auto launcher = cases::StartUpdateScenario(dir, false);
  const auto holder = LockHolder(dir, elsewhere);
  ASSERT_TRUE(holder->ok());
  const auto before = harness::Listing(dir.path());
  Background run(dir.path());
  harness::SleepMs(WaitingMs());
  EXPECT_FALSE(run.done()) << "the run did not wait for the lock";
  EXPECT_FALSE(launcher->Exited()) << "the launcher was stopped while the lock was held";
  EXPECT_EQ(harness::Listing(dir.path()), before);
  holder->Kill();
  ExpectUpdated(dir, run.Wait());
  EXPECT_TRUE(launcher->WaitExit(10000));
}

// The run ended at the bound, touching nothing: no output, status 0 (nothing done, nothing
// started), the running launcher left alone.
TEST(Lock, HeldTooLongEndsTheRunTouchingNothing) {
  harness::ScratchDir dir, elsewhere;
  auto launcher = cases::StartUpdateScenario(dir, false);
  const auto holder = LockHolder(dir, elsewhere);
  ASSERT_TRUE(holder->ok());
  const auto before = harness::Listing(dir.path());
  const auto run = harness::RunUpdater(dir.path());
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(harness::Listing(dir.path()), before);
  EXPECT_FALSE(launcher->Exited());
  EXPECT_FALSE(harness::PathExists(dir / "launcher.log"));
}

// A launcher that checks the lock at its own start, with a wait as the README tells, gets it once
// the run that started it has ended.
TEST(Lock, LauncherCheckingItAtItsStartGetsIt) {
  harness::ScratchDir dir;
  auto launcher = cases::StartUpdateScenario(dir, false);
  harness::WriteFile(dir / "check-lock", "");
  const auto run = harness::RunUpdater(dir.path());
  EXPECT_EQ(run.exit_code, 1);
  harness::WaitLauncherLog(dir.path(), 20000);
  EXPECT_EQ(harness::ReadFile(dir / "lock.log"), "taken\n");
}

// flock(1) around the run hands the updater the very lock it would wait for: it is the run's own.
TEST(Lock, TakenByFlockAroundTheRun) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "flock is Linux's";
  harness::ScratchDir dir;
  auto launcher = cases::StartUpdateScenario(dir, false);
  harness::RunOptions opt;
  opt.prefix = {"flock", dir.path()};
  ExpectUpdated(dir, harness::RunUpdater(dir.path(), opt));
}

// A drive letter mapped to the directory and its own path are one directory, and one lock.
TEST(Lock, TwoSpellingsOfOneDirectoryShareIt) {
  const auto& t = harness::TheTarget();
  if (!t.wine()) GTEST_SKIP() << "drive letters are Windows'";
  harness::ScratchDir dir, elsewhere;
  const std::string drive = std::string(std::getenv("WINEPREFIX")) + "/dosdevices/q:";
  unlink(drive.c_str());
  ASSERT_EQ(symlink(dir.path().c_str(), drive.c_str()), 0);
  // The first look through a drive just mapped may read a volume serial of 0: one program run
  // there first.
  harness::CopyFile(t.old_build, elsewhere / "first.exe", 0755);
  harness::RunOptions first;
  first.args = {"--exit-after", "0"};
  harness::Run(elsewhere / "first.exe", dir.path(), first);
  unlink((dir / "linger.log").c_str());
  // Wine now starts a program there in Q:\; the holder names the directory by its Z: path.
  auto launcher = cases::StartUpdateScenario(dir, false);
  const auto holder = LockHolder(dir, elsewhere, {harness::WindowsPath(dir.path())});
  ASSERT_TRUE(holder->ok());
  const auto before = harness::Listing(dir.path());
  Background run(dir.path());
  harness::SleepMs(WaitingMs());
  EXPECT_FALSE(run.done()) << "the run did not wait for the lock taken through the other spelling";
  EXPECT_EQ(harness::Listing(dir.path()), before);
  holder->Kill();
  ExpectUpdated(dir, run.Wait());
  unlink(drive.c_str());
}

}  // namespace
