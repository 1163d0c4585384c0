// What the updater meets in the field: odd files under its names, missing rights, several or
// foreign launchers, a launcher quitting as it is looked at. No row may lose a build, leave the
// install without a launcher it could start, or report a failure as success.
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

namespace {

using cases::Case;
using cases::kExe;
using cases::On;

constexpr char kNoWineLinks[] =
    "Wine shows a Unix symbolic link as the file it names; Windows links are made otherwise";

// A staged file that must not be installed: nothing moves, and the previous build starts.
Case NotInstalled(const char* name, const char* staged) {
  return {.name = name,
          .before = {{kExe, "old"}, {"Launcher.bin", staged}},
          .out = "-1\n-1\n",
          .exit = 1,
          .after = {{kExe, "old"}, {"Launcher.bin", staged}, {"done", "empty"}},
          .started = "old"};
}

// A real build as real tooling leaves it: installed and started.
Case Installed(const char* name, On on, const char* staged) {
  return {.name = name,
          .on = on,
          .why_not_elsewhere = "Authenticode and PE checksums are Windows'",
          .before = {{kExe, "old"}, {"Launcher.bin", staged}},
          .out = "0\n0\n",
          .exit = 1,
          .after = {{kExe, staged}, {"Launcher.bk", "old"}, {"done", "empty"}},
          .started = "new"};
}

const Case kBadInputs[] = {
    // A directory under each name.
    {.name = "StagedNameIsADirectory",
     .before = {{kExe, "old"}, {"Launcher.bin", "dir"}},
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "dir"}, {"done", "empty"}},
     .started = "old"},
    {.name = "ExecutableNameIsADirectoryDuringAnUpdate",
     .before = {{kExe, "dir"}, {"Launcher.bin", "new"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "dir"}, {"done", "empty"}},
     .started = "new"},
    {.name = "MarkerNameIsADirectory",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}, {"done", "dir"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "dir"}},
     .started = "new"},
    // A symbolic link under each name: the link is what moves, never what it points to.
    {.name = "ExecutableIsALink",
     .on = On::kPosix,
     .why_not_elsewhere = kNoWineLinks,
     .before = {{kExe, "link:real.exe"}, {"real.exe", "old"}, {"Launcher.bin", "new"}},
     .out = "0\n0\n",
     .exit = 1,
     .after =
         {{kExe, "new"}, {"Launcher.bk", "link:real.exe"}, {"real.exe", "old"}, {"done", "empty"}},
     .started = "new"},
    // Its target's mode is not touched, so it could not start: it is not installed.
    {.name = "StagedBuildIsALinkToAFileThatIsNotExecutable",
     .on = On::kPosix,
     .why_not_elsewhere = kNoWineLinks,
     .before = {{kExe, "old"}, {"Launcher.bin", "link:download.part"}, {"download.part", "new"}},
     .out = "-1\n-1\n",
     .exit = 1,
     .after = {{kExe, "old"},
               {"Launcher.bin", "link:download.part"},
               {"download.part", "new@0644"},
               {"done", "empty"}},
     .started = "old"},
    {.name = "StagedBuildIsALinkToAnExecutableFile",
     .on = On::kPosix,
     .why_not_elsewhere = kNoWineLinks,
     .before = {{kExe, "old"},
                {"Launcher.bin", "link:download.part"},
                {"download.part", "new@0755"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "link:download.part"},
               {"download.part", "new@0755"},
               {"Launcher.bk", "old"},
               {"done", "empty"}},
     .started = "new"},
    {.name = "BackupIsALink",
     .on = On::kPosix,
     .why_not_elsewhere = kNoWineLinks,
     .before = {{kExe, "old"},
                {"Launcher.bin", "new"},
                {"Launcher.bk", "link:keep.txt"},
                {"keep.txt", "text:precious"}},
     .out = "0\n0\n",
     .exit = 1,
     .after =
         {{kExe, "new"}, {"Launcher.bk", "old"}, {"keep.txt", "text:precious"}, {"done", "empty"}},
     .started = "new"},
    // A planted "done" link must not truncate the file it names.
    {.name = "MarkerIsALink",
     .on = On::kPosix,
     .why_not_elsewhere = kNoWineLinks,
     .before = {{kExe, "old"}, {"done", "link:keep.txt"}, {"keep.txt", "text:precious"}},
     .exit = 1,
     .after = {{kExe, "old"}, {"done", "link:keep.txt"}, {"keep.txt", "text:precious"}},
     .started = "old"},
    // A run cut short between the link and the unlink of a replacing move leaves the new build
    // under both names; the next run must not move it over the backup of the old one.
    {.name = "InterruptedMoveIsFinishedNotRepeated",
     .on = On::kPosix,
     .why_not_elsewhere = "a move on Windows is never left half done",
     .before = {{kExe, "new@0755"},
                {"Launcher.bin", "hardlink:Korvanix Launcher 2.0.exe"},
                {"Launcher.bk", "old"}},
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    // A restore cut short between its link and its unlink leaves the previous build under both
    // the executable's name and the backup's; the next run finishes it and then updates.
    {.name = "InterruptedRestoreIsFinishedThenTheUpdateApplies",
     .on = On::kPosix,
     .why_not_elsewhere = "a move on Windows is never left half done",
     .before = {{kExe, "old@0755"},
                {"Launcher.bk", "hardlink:Korvanix Launcher 2.0.exe"},
                {"Launcher.bin", "new"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    // Names that lead to the backup: replacing it would lose the build they stand for, so the
    // backup move is refused, and the run starts what is installed.
    {.name = "ExecutableIsALinkToTheBackup",
     .on = On::kPosix,
     .why_not_elsewhere = kNoWineLinks,
     .before = {{kExe, "link:Launcher.bk"}, {"Launcher.bk", "old@0755"}, {"Launcher.bin", "new"}},
     .out = "-1\n-1\n",
     .exit = 1,
     .after = {{kExe, "link:Launcher.bk"},
               {"Launcher.bk", "old"},
               {"Launcher.bin", "new"},
               {"done", "empty"}},
     .started = "old"},
    {.name = "StagedNameIsALinkToTheBackup",
     .on = On::kPosix,
     .why_not_elsewhere = kNoWineLinks,
     .before = {{kExe, "old"}, {"Launcher.bk", "new"}, {"Launcher.bin", "link:Launcher.bk"}},
     .out = "-1\n-1\n",
     .exit = 1,
     .after = {{kExe, "old"},
               {"Launcher.bk", "new"},
               {"Launcher.bin", "link:Launcher.bk"},
               {"done", "empty"}},
     .started = "old"},
    // Moving a staged name that leads to the executable would leave a link to itself: it is no
    // update, and the link is left as it is.
    {.name = "StagedNameLinksToTheExecutable",
     .on = On::kPosix,
     .why_not_elsewhere = kNoWineLinks,
     .before = {{kExe, "old"}, {"Launcher.bin", "link:Korvanix Launcher 2.0.exe"}},
     .exit = 1,
     .after = {{kExe, "old"},
               {"Launcher.bin", "link:Korvanix Launcher 2.0.exe"},
               {"done", "empty"}},
     .started = "old"},
    // Rights.
    {.name = "ReadOnlyWorkingDirectory",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .out = "-1\n-1\n",
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .started = "old",
     .as_user = true,
     .readonly_dir = true},
    {.name = "ReadOnlyMarker",
     .before = {{kExe, "old"}, {"done", "text:stale@0444"}},
     .exit = 1,
     .after = {{kExe, "old"}, {"done", "text:stale"}},
     .started = "old",
     .as_user = true},
    // What rights a name has in its directory decides a rename, not the file's own mode. Wine
    // replaces a read-only backup too; Windows itself refuses (ERROR_ACCESS_DENIED), so the
    // updater clears the attribute first (see ReadOnlyBackup.AttributeClearedBeforeTheBackupMove).
    {.name = "ReadOnlyBackup",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}, {"Launcher.bk", "text:older@0444"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    // What real Windows refuses and Wine does not, made by win32_fault: a replacing move onto a
    // read-only file, and truncating a hidden file with CREATE_ALWAYS or TRUNCATE_EXISTING.
    {.name = "ReadOnlyBackupOnWindows",
     .on = On::kWine,
     .why_not_elsewhere = "the read-only attribute is Windows'",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}, {"Launcher.bk", "text:older@0444"}},
     .windows_refusals = true,
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    // The attribute cannot be cleared: the backup move is refused, and the previous build stays.
    {.name = "ReadOnlyBackupThatStaysReadOnlyOnWindows",
     .on = On::kWine,
     .why_not_elsewhere = "the read-only attribute is Windows'",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}, {"Launcher.bk", "text:older@0444"}},
     .inject = {"SetFileAttributesA:1:error=5"},
     .windows_refusals = true,
     .out = "-1\n-1\n",
     .exit = 1,
     .after =
         {{kExe, "old"}, {"Launcher.bin", "new"}, {"Launcher.bk", "text:older"}, {"done", "empty"}},
     .started = "old"},
    {.name = "HiddenMarkerOnWindows",
     .on = On::kWine,
     .why_not_elsewhere = "the hidden attribute is Windows'",
     .before = {{kExe, "old"}, {"done", "text:stale"}},
     .windows_refusals = true,
     .hidden = "done",
     .exit = 1,
     .after = {{kExe, "old"}, {"done", "empty"}},
     .started = "old"},
    // An empty staged file is what a power cut leaves of an unsynced download: never installed,
    // and left where it is for the launcher to stage again.
    {.name = "EmptyStagedFileIsNoUpdate",
     .before = {{kExe, "old"}, {"Launcher.bin", "empty"}},
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "empty"}, {"done", "empty"}},
     .started = "old"},
    // A large build is moved, never copied: the same file ends up under the launcher's name.
    {.name = "HugeStagedBuildIsMovedNotCopied",
     .before = {{kExe, "old"}, {"Launcher.bin", "sparse-tail:1073741824"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "big:1073741824"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new",
     .staged_moved_in_place = true},
    // Staged files that are no complete program for this machine are never installed: the
    // previous build stays and starts, and the staged file is left for the launcher to replace.
    NotInstalled("ErrorPageIsNotInstalled", "text:<html><body>404 Not Found</body></html>"),
    {.name = "LargeFileOfZerosIsNotInstalled",
     .before = {{kExe, "old"}, {"Launcher.bin", "sparse:1073741824"}},
     .out = "-1\n-1\n",
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "big:1073741824"}, {"done", "empty"}},
     .started = "old"},
    NotInstalled("DownloadCutAfter64BytesIsNotInstalled", "cut:64"),
    NotInstalled("DownloadCutAfter1KiBIsNotInstalled", "cut:1024"),
    NotInstalled("DownloadCutInItsLastLoadedPartIsNotInstalled", "cut:half-last-part"),
    NotInstalled("DownloadOneByteShortOfItsLastLoadedPartIsNotInstalled", "cut:last-byte"),
    NotInstalled("BuildForAnotherMachineIsNotInstalled", "foreign"),
    // What real builds carry after their loaded parts, and what no loader checks, changes nothing.
    Installed("BuildWithAppendedDataIsInstalled", On::kBoth, "appended"),
    Installed("SignedBuildIsInstalled", On::kWine, "signed"),
    Installed("BuildWithAStaleChecksumIsInstalled", On::kWine, "checksum"),
    {.name = "ScriptLauncherIsInstalled",
     .on = On::kPosix,
     .why_not_elsewhere = "Windows starts no script as a program",
     .before = {{kExe, "old"},
                {"Launcher.bin", "text:#!/bin/sh\nexec ./real.new\n"},
                {"real.new", "new@0755"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "text:#!/bin/sh\nexec ./real.new\n"},
               {"real.new", "new"},
               {"Launcher.bk", "old"},
               {"done", "empty"}},
     .started = "new"},
    // Hard links planted under the marker's name: the marker is replaced by a new empty file,
    // and the file it shared keeps its content under its other name. (A staged build with a
    // second name keeps its mode, so natively it comes with its execute bits.)
    {.name = "MarkerLinkedToTheStagedBuild",
     .before = {{kExe, "old"}, {"Launcher.bin", "new@0755"}, {"done", "hardlink:Launcher.bin"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    {.name = "MarkerLinkedToTheExecutable",
     .before = {{kExe, "old"}, {"done", "hardlink:Korvanix Launcher 2.0.exe"}},
     .exit = 1,
     .after = {{kExe, "old"}, {"done", "empty"}},
     .started = "old"},
    {.name = "MarkerLinkedToAnotherFile",
     .before = {{kExe, "old"}, {"keep.txt", "text:precious"}, {"done", "hardlink:keep.txt"}},
     .exit = 1,
     .after = {{kExe, "old"}, {"keep.txt", "text:precious"}, {"done", "empty"}},
     .started = "old"},
    // A staged build with another name elsewhere: its mode is that file's too, so it is never
    // changed; installed only when it can already run.
    {.name = "LinkedStagedBuildWithoutExecuteBitsIsRefused",
     .on = On::kPosix,
     .why_not_elsewhere = "Windows files have no permission bits",
     .before = {{kExe, "old@0755"},
                {"private.bin", "new@0600"},
                {"Launcher.bin", "hardlink:private.bin"}},
     .out = "-1\n-1\n",
     .exit = 1,
     .after = {{kExe, "old@0755"},
               {"private.bin", "new@0600"},
               {"Launcher.bin", "new@0600"},
               {"done", "empty"}},
     .started = "old"},
    {.name = "LinkedStagedBuildThatCanRunIsInstalled",
     .on = On::kPosix,
     .why_not_elsewhere = "Windows files have no permission bits",
     .before = {{kExe, "old@0755"},
                {"private.bin", "new@0755"},
                {"Launcher.bin", "hardlink:private.bin"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new@0755"},
               {"private.bin", "new@0755"},
               {"Launcher.bk", "old@0755"},
               {"done", "empty"}},
     .started = "new"},
    // The executable and the backup one file: a rename between them succeeds and changes no name,
    // so it is reported as the failed move it is (Wine's rename does just that; natively the
    // leftover backup name is dropped first unless, as here, that fails).
    {.name = "BackupThatIsTheExecutableIsNoMove",
     .on = On::kWine,
     .why_not_elsewhere = "natively the leftover name is dropped first: see the injected row",
     .before = {{kExe, "old"},
                {"Launcher.bk", "hardlink:Korvanix Launcher 2.0.exe"},
                {"Launcher.bin", "new"}},
     .out = "-1\n-1\n",
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bk", "old"}, {"Launcher.bin", "new"}, {"done", "empty"}},
     .started = "old"},
    {.name = "BackupThatIsTheExecutableIsNoMoveWhereItCannotBeDropped",
     .on = On::kPosix,
     .why_not_elsewhere = "the refusal is injected natively",
     .before = {{kExe, "old@0755"},
                {"Launcher.bk", "hardlink:Korvanix Launcher 2.0.exe"},
                {"Launcher.bin", "new"}},
     .inject = {"unlink:error=EPERM"},
     .out = "-1\n-1\n",
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bk", "old"}, {"Launcher.bin", "new"}, {"done", "empty"}},
     .started = "old"},
    // Names that differ only in case: other files where names are case-sensitive, the same
    // files where they are not.
    {.name = "LowerCaseExecutableNameIsNotTheLauncher",
     .on = On::kPosix,
     .why_not_elsewhere = "Windows names ignore case: see LowerCaseExecutableNameIsTheLauncher",
     .before = {{"korvanix launcher 2.0.exe", "old"}},
     .exit = 0,
     .after = {{"korvanix launcher 2.0.exe", "old"}}},
    {.name = "LowerCaseExecutableNameIsTheLauncher",
     .on = On::kWine,
     .why_not_elsewhere = "Linux names are case-sensitive",
     .before = {{"korvanix launcher 2.0.exe", "old"}},
     .exit = 1,
     .after = {{"korvanix launcher 2.0.exe", "old"}, {"done", "empty"}},
     .started = "old"},
    {.name = "UpperCaseStagedNameIsNoUpdate",
     .on = On::kPosix,
     .why_not_elsewhere = "Windows names ignore case: see UpperCaseStagedNameIsTheStagedFile",
     .before = {{kExe, "old"}, {"LAUNCHER.BIN", "new"}},
     .exit = 1,
     .after = {{kExe, "old"}, {"LAUNCHER.BIN", "new"}, {"done", "empty"}},
     .started = "old"},
    {.name = "UpperCaseStagedNameIsTheStagedFile",
     .on = On::kWine,
     .why_not_elsewhere = "Linux names are case-sensitive",
     .before = {{kExe, "old"}, {"LAUNCHER.BIN", "new"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    // Launchers: several, and other users'.
    {.name = "ThreeLaunchersAreAllStopped",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .running = 3,
     .terminated = 3,
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    {.name = "LauncherOfAnotherUserStoppedByRoot",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .running = 1,
     .terminated = 1,
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new",
     .launcher_user = "nobody"},
    // An unprivileged updater may not inspect another user's process, so it does not see it:
    // the update goes on and that launcher keeps running.
    {.name = "LauncherOfAnotherUserUnseenByAnUnprivilegedUpdater",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .running = 1,
     .terminated = 0,
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new",
     .as_user = true},
    // The launcher is independent of the updater and outlives it.
    {.name = "StartedLauncherOutlivesTheUpdater",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new",
     .hold_start = true},
};

class BadInput : public ::testing::TestWithParam<Case> {};

TEST_P(BadInput, Run) { cases::RunCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// The launcher starts the updater and quits; wherever its end falls against the updater's two
// looks, the update goes on and the termination error never shows.
TEST(LauncherQuitting, AroundTheCheckNeverStopsTheUpdate) {
  const auto& t = harness::TheTarget();
  const int rounds = t.wine() ? 12 : 60;
  const int step_ms = t.wine() ? 10 : 1;
  int stopped = 0;
  for (int i = 0; i < rounds; ++i) {
    harness::ScratchDir dir;
    cases::Place(dir / kExe, "old");
    cases::Place(dir / "Launcher.bin", "new");
    harness::Lingering launcher(dir.path(), dir / kExe,
                                {"--exit-after", std::to_string(i % 20 * step_ms)});
    ASSERT_TRUE(launcher.ok());
    const auto result = harness::RunUpdater(dir.path());
    const std::string nl = t.Newline();
    if (result.out != "0" + nl + "0" + nl || result.exit_code != 1) {
      ++stopped;
      ADD_FAILURE() << "round " << i << ": exit " << result.exit_code << ", output " << result.out;
    }
    EXPECT_EQ(harness::WaitLauncherLog(dir.path(), 20000).size(), 1u) << "round " << i;
  }
  std::printf("launcher quitting around the check: %d rounds, %d stopped updates\n", rounds,
              stopped);
}

// The swap completed and the new build was started.
void ExpectSwapped(const harness::ScratchDir& dir) {
  EXPECT_EQ(harness::Listing(dir.path()), cases::kSwapped);
  const auto log = harness::WaitLauncherLog(dir.path(), 20000);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("build=new", 0), 0u) << log[0];
}

// The update completed as usual, both lines printed.
void ExpectUpdated(const harness::ScratchDir& dir, const harness::RunResult& run) {
  const std::string nl = harness::TheTarget().Newline();
  EXPECT_EQ(run.out, "0" + nl + "0" + nl);
  EXPECT_EQ(run.exit_code, 1);
  ExpectSwapped(dir);
}

// An updater run on a thread of its own.
class Background {
 public:
  explicit Background(const std::string& dir)
      : thread_([this, dir] {
          harness::RunOptions opt;
          opt.pid = &pid_;
          result_ = harness::RunUpdater(dir, opt);
          done_ = true;
        }) {
    while (pid_ == 0) harness::SleepMs(1);
  }
  ~Background() {
    if (thread_.joinable()) thread_.join();
  }
  pid_t pid() const { return pid_; }
  bool done() const { return done_; }
  const harness::RunResult& Wait() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<pid_t> pid_{0};
  std::atomic<bool> done_{false};
  harness::RunResult result_;
  std::thread thread_;
};

// How long a run is given to go wrong while it should be waiting; Wine starts a program slowly.
int WaitingMs() { return harness::TheTarget().wine() ? 1500 : 200; }

// A launcher that holds the update lock (flock on the directory, or the mutex named after it)
// keeps the updater waiting before it touches the launcher or a file. Ending the holder releases
// the lock, as a crash would: then the run goes on as usual.
TEST(Lock, HeldFromOutsideKeepsTheRunWaiting) {
  const auto& t = harness::TheTarget();
  harness::ScratchDir dir, elsewhere;
  auto launcher = cases::StartUpdateScenario(dir, false);
  harness::CopyFile(t.old_build, elsewhere / "holder.exe", 0755);
  harness::Lingering holder(dir.path(), elsewhere / "holder.exe", {"--lock"});
  ASSERT_TRUE(holder.ok());
  const auto before = harness::Listing(dir.path());
  Background run(dir.path());
  harness::SleepMs(WaitingMs());
  EXPECT_FALSE(run.done()) << "the run did not wait for the lock";
  EXPECT_FALSE(launcher->Exited()) << "the launcher was stopped while the lock was held";
  EXPECT_EQ(harness::Listing(dir.path()), before);
  holder.Kill();
  ExpectUpdated(dir, run.Wait());
  EXPECT_TRUE(launcher->WaitExit(10000));
}

// A Ctrl+C in the launcher's terminal, a closed session, a service manager's stop: held off for
// the whole run, here while it waits for the lock, so that the run completes once it has it.
// Under Wine, SIGINT is what becomes a Ctrl+C event; Ctrl+Break and a closed console window
// cannot be produced without a console, which Wine gives no program started from a pipe.
TEST(Interruptions, HeldOffWhileTheRunWaits) {
  const auto& t = harness::TheTarget();
  harness::ScratchDir dir, elsewhere;
  auto launcher = cases::StartUpdateScenario(dir, false);
  harness::CopyFile(t.old_build, elsewhere / "holder.exe", 0755);
  harness::Lingering holder(dir.path(), elsewhere / "holder.exe", {"--lock"});
  ASSERT_TRUE(holder.ok());
  Background run(dir.path());
  if (t.wine()) {
    // Wine's start-up, up to the handler and the wait for the mutex, well inside the wait's bound.
    harness::SleepMs(2000);
  } else {
    // Natively, until the run shows the five blocked: from then on it holds them off.
    const unsigned long held = 1ul << (SIGHUP - 1) | 1ul << (SIGINT - 1) | 1ul << (SIGQUIT - 1) |
                               1ul << (SIGTERM - 1) | 1ul << (SIGPIPE - 1);
    const std::string status = "/proc/" + std::to_string(run.pid()) + "/status";
    for (int i = 0; i < 10000; ++i) {
      const std::string text = harness::ReadFile(status);
      const size_t at = text.find("SigBlk:");
      if (at != std::string::npos &&
          (std::stoul(text.substr(at + 7), nullptr, 16) & held) == held) {
        break;
      }
      harness::SleepMs(1);
    }
  }
  const std::vector<int> signals =
      t.wine() ? std::vector<int>{SIGINT}
               : std::vector<int>{SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};
  for (const int sig : signals) kill(run.pid(), sig);
  harness::SleepMs(WaitingMs());
  EXPECT_FALSE(run.done()) << "an interruption ended the run";
  holder.Kill();
  const auto& result = run.Wait();
  EXPECT_EQ(result.signal, 0);
  ExpectUpdated(dir, result);
}

// The updater's output is a pipe nobody reads any more: the launcher that started it quit. The
// lines are lost, the update is not.
TEST(ClosedOutput, BeforeTheRun) {
  harness::ScratchDir dir;
  auto launcher = cases::StartUpdateScenario(dir, false);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  close(out[0]);
  harness::RunOptions opt;
  opt.out_fd = out[1];
  const auto run = harness::RunUpdater(dir.path(), opt);
  close(out[1]);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 1);
  ExpectSwapped(dir);
}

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

// The swap completed while the started launcher still waits for "go" (see the stand-in's "hold").
bool SwappedWhileHeld(const harness::ScratchDir& dir) {
  auto files = harness::Listing(dir.path());
  files.erase("hold");
  return files == cases::kSwapped;
}

// The run ended at the bound, touching nothing: no output, status 0 (nothing done, nothing
// started), the running launcher left alone.
TEST(Lock, HeldTooLongEndsTheRunTouchingNothing) {
  const auto& t = harness::TheTarget();
  harness::ScratchDir dir, elsewhere;
  auto launcher = cases::StartUpdateScenario(dir, false);
  harness::CopyFile(t.old_build, elsewhere / "holder.exe", 0755);
  harness::Lingering holder(dir.path(), elsewhere / "holder.exe", {"--lock"});
  ASSERT_TRUE(holder.ok());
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
  harness::CopyFile(t.old_build, elsewhere / "holder.exe", 0755);
  harness::Lingering holder(dir.path(), elsewhere / "holder.exe",
                            {"--lock", harness::WindowsPath(dir.path())});
  ASSERT_TRUE(holder.ok());
  const auto before = harness::Listing(dir.path());
  Background run(dir.path());
  harness::SleepMs(WaitingMs());
  EXPECT_FALSE(run.done()) << "the run did not wait for the lock taken through the other spelling";
  EXPECT_EQ(harness::Listing(dir.path()), before);
  holder.Kill();
  ExpectUpdated(dir, run.Wait());
  unlink(drive.c_str());
}

// The ways launchers start the updater that used to end, stall or reach through a run: each ends
// with the update applied and the new build started, and that build still running after the old
// launcher (and whatever it held) is gone.
void StartedBy(const std::string& how) {
  const auto& t = harness::TheTarget();
  harness::ScratchDir dir, elsewhere;
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  harness::WriteFile(dir / "hold", "");  // the new build waits for "go" before it reports
  const std::string out = elsewhere / "update.out";
  const bool wine = t.wine();
  harness::Lingering launcher(dir.path(), dir / kExe,
                              {"--start", how, wine ? harness::WindowsPath(t.updater) : t.updater,
                               wine ? harness::WindowsPath(out) : out});
  ASSERT_TRUE(launcher.ok());
  for (int i = 0; i < 2000 && !SwappedWhileHeld(dir); ++i) harness::SleepMs(10);
  EXPECT_TRUE(SwappedWhileHeld(dir)) << how;
  EXPECT_TRUE(launcher.WaitExit(10000));
  EXPECT_TRUE(launcher.Terminated());
  harness::SleepMs(wine ? 1000 : 100);  // whatever ends with the old launcher has ended
  EXPECT_FALSE(harness::PathExists(dir / "launcher.log")) << "the new build did not wait";
  harness::WriteFile(dir / "go", "");
  const auto log = harness::WaitLauncherLog(dir.path(), 20000);
  EXPECT_EQ(log,
            std::vector<std::string>{"build=new args=0 fds=" +
                                     std::string(wine ? "- signals=-" : "0,1,2 signals=default")})
      << "the new build did not outlive the old launcher";
  // On a pipe, the lines went to a reader the run had already ended: lost, as they may be.
  if (how == "pipe") return;
  std::string lines = "0";
  lines += t.Newline();
  EXPECT_EQ(harness::ReadFile(out), lines + lines);
}

// Node's child processes: a job that kills everything in it when the launcher's handle closes.
TEST(StartedBy, JobThatKillsOnClose) {
  if (!harness::TheTarget().wine()) GTEST_SKIP() << "jobs are Windows'";
  StartedBy("job");
}

// A launcher that starts the run in a job that kills on close and refuses breakaway, and stays
// up: ending it would end the run with it, whatever the job's limits read from inside (Wine reads
// none). It is left running, and nothing is touched.
TEST(StartedBy, JobThatKillsOnCloseAndCannotBeLeft) {
  const auto& t = harness::TheTarget();
  if (!t.wine()) GTEST_SKIP() << "jobs are Windows'";
  harness::ScratchDir dir, elsewhere;
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  const auto before = harness::Listing(dir.path());
  const std::string out = elsewhere / "update.out";
  harness::Lingering launcher(
      dir.path(), dir / kExe,
      {"--start", "job-no-breakaway", harness::WindowsPath(t.updater), harness::WindowsPath(out)});
  ASSERT_TRUE(launcher.ok());
  const std::string refusal = "Erro ao terminar o processo Korvanix Launcher 2.0.exe";
  for (int i = 0; i < 2000 && harness::ReadFile(out) != refusal && !launcher.Exited(); ++i) {
    harness::SleepMs(10);
  }
  EXPECT_EQ(harness::ReadFile(out), refusal);
  EXPECT_FALSE(launcher.Exited()) << "the launcher was ended";
  EXPECT_EQ(harness::Listing(dir.path()), before);
}

// A launcher run from a terminal as the leader of its session (xterm -e, a desktop entry with
// Terminal=true, ssh -t) starts the run on that terminal. Its end hangs the terminal up, and the
// kernel sends the terminal's foreground group, the run included, SIGHUP: the run finishes all
// the same, and the new build runs.
TEST(StartedBy, LauncherLeadingATerminalSession) {
  const auto& t = harness::TheTarget();
  const bool wine = t.wine();
  harness::ScratchDir dir;
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  int master = -1, terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  std::vector<std::string> argv;
  if (wine) argv.push_back("wine");
  argv.insert(argv.end(), {dir / kExe, "--start", "console",
                           wine ? harness::WindowsPath(t.updater) : t.updater, "-"});
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string where = dir.path();
  const pid_t leader = fork();
  if (leader == 0) {
    setsid();
    ioctl(terminal, TIOCSCTTY, 0);
    for (int fd = 0; fd <= 2; ++fd) dup2(terminal, fd);
    close(terminal);
    close(master);
    if (chdir(where.c_str()) == 0) execvp(args[0], args.data());
    _exit(127);
  }
  close(terminal);
  // The terminal is read all along, so that nothing written to it waits; the run is done once the
  // new build has started.
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::vector<std::string> log;
  for (int waited = 0; waited < 30000 && log.empty(); waited += 20) {
    char buf[256];
    while (read(master, buf, sizeof buf) > 0) {
    }
    harness::SleepMs(20);
    log = harness::WaitLauncherLog(dir.path(), 0);
  }
  // Ended by the run already, unless the run died first.
  kill(leader, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(leader, &status, 0), leader);
  close(master);
  ASSERT_EQ(log.size(), 1u) << "no build was started after the hang-up";
  EXPECT_EQ(log[0].rfind("build=new", 0), 0u) << log[0];
  EXPECT_EQ(harness::Listing(dir.path()), cases::kSwapped);
}

TEST(StartedBy, ParentDeathSignal) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "a parent-death signal is Linux's";
  StartedBy("pdeathsig");
}

// A launcher that took the lock without close-on-exec hands it to the run: the run's own lock.
TEST(StartedBy, LauncherHoldingTheLock) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "a mutex is not handed down with a handle";
  StartedBy("lock");
}

// Node's and Python's default: the updater's output is a pipe only the old launcher reads. The new
// build, which writes to its output as it starts, must not inherit it: its reader is gone.
TEST(StartedBy, LauncherReadingTheOutputOnAPipe) { StartedBy("pipe"); }

// A big launcher that allows one instance starts the updater itself; the new instance checks the
// instance lock at its start. The run waits for the old instance's end before it goes on, so the
// new one finds the lock free, every time.
TEST(StartedBy, SingleInstanceLauncherHoldingMuchMemory) {
  const auto& t = harness::TheTarget();
  const bool wine = t.wine();
  for (int attempt = 0; attempt < 5; ++attempt) {
    harness::ScratchDir dir, elsewhere;
    cases::Place(dir / kExe, "old");
    cases::Place(dir / "Launcher.bin", "new");
    harness::WriteFile(dir / "single-instance", "");
    const std::string out = elsewhere / "update.out";
    harness::Lingering launcher(
        dir.path(), dir / kExe,
        {"--start", "single", wine ? harness::WindowsPath(t.updater) : t.updater,
         wine ? harness::WindowsPath(out) : out});
    ASSERT_TRUE(launcher.ok());
    const auto log = harness::WaitLauncherLog(dir.path(), 20000);
    EXPECT_EQ(log,
              std::vector<std::string>{"build=new args=0 fds=" +
                                       std::string(wine ? "- signals=-" : "0,1,2 signals=default")})
        << "attempt " << attempt;
    EXPECT_TRUE(launcher.WaitExit(10000));
  }
}

// Signals the caller blocked or ignored never reach the launcher the run starts.
TEST(StartedBy, CallerWithBlockedAndIgnoredSignals) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "signal masks and dispositions are Linux's";
  StartedBy("signals");
}

// The output is a pipe the caller filled and stopped reading: the run waits on its first line,
// and by then the swap is settled, with a launcher under its name. Once the pipe is read, the run
// ends as usual.
TEST(Output, FullPipeHoldsTheRunOnlyAfterTheSwap) {
  harness::ScratchDir dir;
  auto launcher = cases::StartUpdateScenario(dir, false);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (write(out[1], block.data(), block.size()) > 0) {
  }
  for (const char byte = 'x'; write(out[1], &byte, 1) == 1;) {
  }
  fcntl(out[1], F_SETFL, 0);  // the updater's writes block, as on a caller's full pipe
  harness::RunOptions opt;
  opt.out_fd = out[1];
  std::atomic<bool> done{false};
  harness::RunResult run;
  std::thread updater([&] {
    run = harness::RunUpdater(dir.path(), opt);
    done = true;
  });
  auto swapped = [&] {
    const auto files = harness::Listing(dir.path());
    return files.count(kExe) && files.at(kExe) == "new" && files.count("Launcher.bk") &&
           files.at("Launcher.bk") == "old";
  };
  for (int i = 0; i < 2000 && !swapped(); ++i) harness::SleepMs(10);
  EXPECT_TRUE(swapped()) << "the run stalled before its swap was settled";
  harness::SleepMs(WaitingMs());
  EXPECT_FALSE(done) << "the run did not wait on its output";
  EXPECT_TRUE(swapped());
  char drain[65536];
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  EXPECT_TRUE(harness::WaitUntil(60000, [&] {
    while (read(out[0], drain, sizeof drain) > 0) {
    }
    return done.load();
  })) << "the run did not end once its output was read";
  updater.join();
  close(out[0]);
  close(out[1]);
  EXPECT_EQ(run.exit_code, 1);
  ExpectSwapped(dir);
}

// Reads `fd` to its end, for at most `ms`; true when the end came.
bool ReadToEnd(int fd, int ms, std::string* text) {
  for (int waited = 0; waited < ms;) {
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 10) == 0) {
      waited += 10;
      continue;
    }
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return n == 0;
    text->append(buf, static_cast<size_t>(n));
  }
  return false;
}

// A caller that reads the updater's output to its end ($(./update), Python's capture_output,
// Node's execFile) gets the lines and the status at once, while the launcher the run started runs
// on: the launcher does not hold the caller's pipes, in any mix of terminal (a console under Wine)
// and pipe, as `out=$(./update)` typed at a terminal has. Under Wine, every program's Linux process
// keeps Wine's own standard error, the caller's, which no Win32 call reaches: only standard output
// is read to its end there.
TEST(Output, CallerReadingToTheEndIsNotHeldByTheLauncher) {
  const auto& t = harness::TheTarget();
  struct Mix {
    bool in_terminal, err_terminal;
  };
  for (const Mix mix : {Mix{false, false}, Mix{true, false}, Mix{false, true}, Mix{true, true}}) {
    SCOPED_TRACE(std::string("standard input ") + (mix.in_terminal ? "a terminal" : "null") +
                 ", standard error " + (mix.err_terminal ? "a terminal" : "a pipe"));
    harness::ScratchDir dir;
    auto launcher = cases::StartUpdateScenario(dir, false);
    harness::WriteFile(dir / "hold", "");  // the new build runs on until "go"
    int out[2], err[2], master = -1, terminal = -1;
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(terminal, F_SETFD, FD_CLOEXEC);
    harness::RunOptions opt;
    opt.out_fd = out[1];
    opt.err_fd = mix.err_terminal ? terminal : err[1];
    if (mix.in_terminal) opt.in_fd = terminal;
    const auto run = harness::RunUpdater(dir.path(), opt);
    close(out[1]);
    close(err[1]);
    close(terminal);
    std::string text, errors;
    EXPECT_TRUE(ReadToEnd(out[0], 10000, &text)) << "the launcher holds the caller's output";
    if (!t.wine() && !mix.err_terminal) {
      EXPECT_TRUE(ReadToEnd(err[0], 10000, &errors)) << "the launcher holds the caller's errors";
    }
    close(out[0]);
    close(err[0]);
    close(master);
    EXPECT_EQ(run.exit_code, 1);
    std::string line = "0";
    line += t.Newline();
    EXPECT_EQ(text, line + line);
    EXPECT_FALSE(harness::PathExists(dir / "launcher.log")) << "the started launcher did not wait";
    harness::WriteFile(dir / "go", "");
    EXPECT_EQ(harness::WaitLauncherLog(dir.path(), 20000).size(), 1u);
  }
}

// Output to a file past the file-size limit: SIGXFSZ would have ended the run between its moves.
// The lines are lost, the update is not.
TEST(Output, PastTheFileSizeLimit) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "file-size limits are Linux's";
  harness::ScratchDir dir, elsewhere;
  auto launcher = cases::StartUpdateScenario(dir, false);
  // A log already at the limit, appended to: the launcher's own small report still fits.
  const std::string full(4096, 'x');
  harness::WriteFile(elsewhere / "out", full);
  const int out = open((elsewhere / "out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(out, 0);
  harness::RunOptions opt;
  opt.out_fd = out;
  opt.prefix = {"prlimit", "--fsize=4096", "--"};
  const auto run = harness::RunUpdater(dir.path(), opt);
  close(out);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(harness::ReadFile(elsewhere / "out"), full);
  ExpectSwapped(dir);
}

// A background run on a terminal with tostop set: SIGTTOU would have stopped it at its first
// result line, between its moves. Held off, it writes to the terminal and completes.
TEST(Output, BackgroundRunOnATerminalWithTostop) {
  const auto& t = harness::TheTarget();
  if (t.wine()) GTEST_SKIP() << "terminals and job control are Linux's here";
  harness::ScratchDir dir;
  auto launcher = cases::StartUpdateScenario(dir, false);
  int master = -1, terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  struct termios mode;
  ASSERT_EQ(tcgetattr(terminal, &mode), 0);
  mode.c_lflag |= TOSTOP;
  ASSERT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);
  const std::string updater = t.updater, where = dir.path();
  // A session of its own on the terminal, whose leader stays in the foreground and runs the
  // updater in a background group; it reports how the updater ended: 100 when it was stopped.
  const pid_t session = fork();
  if (session == 0) {
    setsid();
    ioctl(terminal, TIOCSCTTY, 0);
    const pid_t run = fork();
    if (run == 0) {
      setpgid(0, 0);
      dup2(terminal, 1);
      if (chdir(where.c_str()) == 0) execl(updater.c_str(), updater.c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(run, &status, WUNTRACED);
    if (WIFSTOPPED(status)) kill(run, SIGKILL);
    _exit(WIFSTOPPED(status) ? 100 : WIFEXITED(status) ? WEXITSTATUS(status) : 101);
  }
  close(terminal);
  int status = 0;
  ASSERT_EQ(waitpid(session, &status, 0), session);
  std::string out;
  char buf[256];
  fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 100) << "the run was stopped by its terminal";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(out, "0\r\n0\r\n");  // the terminal turns "\n" into "\r\n"
  ExpectSwapped(dir);
}

// The kernel marks an unlinked executable with " (deleted)"; a file really named so is another
// program, and keeps running. A launcher whose file was deleted is still the launcher.
TEST(DeletedName, OnlyARealDeletionIsTakenOff) {
  const auto& t = harness::TheTarget();
  if (t.wine()) GTEST_SKIP() << "Wine lists processes by their Windows names";
  harness::ScratchDir dir, elsewhere;
  const std::string impostor_name = std::string(kExe) + " (deleted)";
  harness::CopyFile(t.old_build, elsewhere / impostor_name, 0755);
  harness::Lingering impostor(elsewhere.path(), elsewhere / impostor_name, {"--linger"});
  ASSERT_TRUE(impostor.ok());
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  ExpectUpdated(dir, harness::RunUpdater(dir.path()));
  EXPECT_FALSE(impostor.Exited()) << "a process of another name was ended";

  harness::ScratchDir gone;
  cases::Place(gone / kExe, "old");
  harness::Lingering launcher(gone.path(), gone / kExe, {"--linger"});
  ASSERT_TRUE(launcher.ok());
  ASSERT_EQ(unlink((gone / kExe).c_str()), 0);
  cases::Place(gone / "Launcher.bin", "new");
  const auto run = harness::RunUpdater(gone.path());
  EXPECT_EQ(run.out, "-1\n0\n");
  EXPECT_TRUE(launcher.WaitExit(10000));
  EXPECT_TRUE(launcher.Terminated());
}

}  // namespace
