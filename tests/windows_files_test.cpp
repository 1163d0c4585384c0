// What real Windows does to files that Wine does not: a read-only backup, and the flushes and
// write-through moves a power cut needs, as Wine's relay trace shows them; and what Wine does that
// Windows does not: a Unix link put under a name after the run's first look at it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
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

// Windows refuses to rename over a read-only file, and a rename keeps the attribute, so a
// read-only executable would leave a backup that blocks every later update. Wine replaces it
// regardless, so what shows the fix is the call itself, in Wine's relay trace of KERNEL32: the
// attribute is cleared before the backup move, and only when it is set.
TEST(ReadOnlyBackup, AttributeClearedBeforeTheBackupMove) {
  if (!harness::TheTarget().wine()) GTEST_SKIP() << "the read-only attribute is Windows'";
  for (const bool read_only : {true, false}) {
    harness::ScratchDir dir;
    cases::Place(dir / kExe, "old");
    cases::Place(dir / "Launcher.bin", "new");
    cases::Place(dir / "Launcher.bk", read_only ? "text:older@0444" : "text:older@0644");
    harness::RunOptions opt;
    opt.env = {"WINEDEBUG=+relay"};
    const auto run = harness::RunUpdater(dir.path(), opt);
    EXPECT_EQ(run.out, "0\r\n0\r\n");
    std::string cleared, moved;
    for (const auto& line : harness::Lines(run.err)) {
      if (line.find("Call KERNEL32.SetFileAttributesA(") != std::string::npos &&
          line.find("\"Launcher.bk\"") != std::string::npos && cleared.empty()) {
        cleared = line;
      }
      if (line.find("Call KERNEL32.MoveFileExA(") != std::string::npos && moved.empty()) {
        moved = line;
        EXPECT_EQ(read_only, !cleared.empty()) << "read-only " << read_only << ": " << cleared;
      }
    }
    EXPECT_NE(moved, "");
    EXPECT_EQ(harness::Listing(dir.path())["Launcher.bk"], "old");
    harness::WaitLauncherLog(dir.path(), 20000);
  }
}

// What a power cut would otherwise undo on Windows, where no file system state can be inspected
// after one: the staged build is flushed before the first move, both moves are write-through
// (MOVEFILE_WRITE_THROUGH, 8), and the marker is flushed before the launcher starts. Read from
// Wine's relay trace of KERNEL32, in the order the calls were made.
TEST(Durability, FlushesAndWriteThroughMovesInWinesRelayTrace) {
  if (!harness::TheTarget().wine()) GTEST_SKIP() << "the native syncs are the crash suites' part";
  harness::ScratchDir dir;
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  harness::RunOptions opt;
  opt.env = {"WINEDEBUG=+relay"};
  const auto run = harness::RunUpdater(dir.path(), opt);
  EXPECT_EQ(run.out, "0\r\n0\r\n");
  std::vector<std::string> calls;
  for (const auto& line : harness::Lines(run.err)) {
    const size_t at = line.find("Call KERNEL32.");
    if (at == std::string::npos) continue;
    const std::string call = line.substr(at + 14, line.find('(', at) - at - 14);
    if (call == "FlushFileBuffers" || call == "CreateProcessA") calls.push_back(call);
    if (call == "MoveFileExA") {
      // The flags are the last argument, in hex.
      const size_t close = line.rfind(')');
      const unsigned long flags = std::stoul(line.substr(line.rfind(',', close) + 1), nullptr, 16);
      calls.push_back((flags & 8) ? "MoveFileExA(write-through)" : "MoveFileExA");
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"FlushFileBuffers", "MoveFileExA(write-through)",
                                             "MoveFileExA(write-through)", "FlushFileBuffers",
                                             "CreateProcessA"}));
  harness::WaitLauncherLog(dir.path(), 20000);
}

// Wine answers a volume serial number of 0 at times, for a file it answered in full a moment
// before. Whichever of a run's identity calls meets it, the run updates as usual: a serial of 0
// matches any, the file index within the install still telling the file.
TEST(VolumeSerial, AnsweredAsZeroAtAnyCallChangesNothing) {
  const auto& t = harness::TheTarget();
  if (!t.wine()) GTEST_SKIP() << "Wine's volume serial numbers";
  for (int when = 1; when <= 16; ++when) {
    SCOPED_TRACE("call " + std::to_string(when));
    harness::ScratchDir dir;
    auto launcher = cases::StartUpdateScenario(dir, false);
    harness::RunOptions opt;
    opt.args = {"--fault=GetFileInformationByHandle:" + std::to_string(when) + ":serial=0", "--",
                harness::WindowsPath(t.updater)};
    ExpectUpdated(dir, harness::Run(t.injector, dir.path(), opt));
    if (testing::Test::HasFailure()) break;
  }
}

// A second file under a case variant of a name leaves the install alone (the name could open
// either under Wine), and so does a directory listing that failed before its end: the variant may
// be among the entries not read. Whichever of a run's FindNextFileW calls fails, nothing moves.
TEST(CaseVariant, ListingCutShortAtAnyEntryMovesNothing) {
  const auto& t = harness::TheTarget();
  if (!t.wine()) GTEST_SKIP() << "Wine's case-blind names";
  int runs_that_listed = 0;
  for (int when = 1; when <= 40; ++when) {
    SCOPED_TRACE("FindNextFileW " + std::to_string(when));
    harness::ScratchDir dir;
    cases::Place(dir / kExe, "old");
    cases::Place(dir / "Launcher.bin", "new");
    cases::Place(dir / "LAUNCHER.BIN", "text:another");
    const auto before = harness::Listing(dir.path());
    const std::string trace = dir.path() + ".trace";
    harness::RunOptions opt;
    opt.args = {"--trace=" + harness::WindowsPath(trace),
                "--fault=FindNextFileW:" + std::to_string(when) + ":error=21", "--",
                harness::WindowsPath(t.updater)};
    const auto run = harness::Run(t.injector, dir.path(), opt);
    int listed = 0;
    for (const auto& call : harness::Lines(harness::ReadFile(trace))) {
      listed += call == "FindNextFileW";
    }
    unlink(trace.c_str());
    EXPECT_EQ(harness::Listing(dir.path()), before) << run.out;
    EXPECT_EQ(run.exit_code, 0) << run.out;
    if (listed < when) break;  // this call was never made: every one has been failed
    ++runs_that_listed;
    if (testing::Test::HasFailure()) break;
  }
  EXPECT_GT(runs_that_listed, 0);
}

// Under Wine a Unix symbolic link opens as the file it names. One renamed onto the staged name
// once the run's first look at that name is done (its handle closed, seen through inotify, long
// before the run opens the name again to check the build) leads to a build outside the install:
// the run judges the name again at the move, finds a file that is not this directory's, and moves
// nothing. The build outside stays where it is, and the previous build starts.
TEST(NameSwappedAfterTheFirstLook, IsJudgedAtTheMoveUnderWine) {
  if (!harness::TheTarget().wine()) GTEST_SKIP() << "Wine's links";
  harness::ScratchDir dir, elsewhere;
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  cases::Place(elsewhere / "build.exe", "new");
  ASSERT_EQ(symlink((elsewhere / "build.exe").c_str(), (dir / ".swap").c_str()), 0);
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.path().c_str(), IN_CLOSE_NOWRITE), 0);
  std::atomic<bool> swapped{false}, stop{false};
  std::thread swapper([&] {
    alignas(struct inotify_event) char buf[4096];
    while (!stop && !swapped) {
      struct pollfd ready = {watch, POLLIN, 0};
      if (poll(&ready, 1, 20) != 1) continue;
      const ssize_t n = read(watch, buf, sizeof buf);
      for (ssize_t at = 0; at < n && !swapped;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        if (e->len > 0 && std::string(e->name) == "Launcher.bin") {
          swapped = rename((dir / ".swap").c_str(), (dir / "Launcher.bin").c_str()) == 0;
        }
        at += static_cast<ssize_t>(sizeof *e + e->len);
      }
    }
  });
  const auto run = harness::RunUpdater(dir.path());
  stop = true;
  swapper.join();
  close(watch);
  ASSERT_TRUE(swapped) << "the run never looked at the staged name: " << run.out << run.err;
  EXPECT_EQ(run.out, "-1\r\n-1\r\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(harness::Listing(elsewhere.path()),
            (std::map<std::string, std::string>{{"build.exe", "new"}}));
  const auto log = harness::WaitLauncherLog(dir.path(), 20000);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], cases::LauncherLine("old"));
  EXPECT_EQ(harness::Listing(dir.path())[kExe], "old");
}

}  // namespace
