// What the updater meets in the field: odd files under its names, missing rights, several or
// foreign launchers, a launcher quitting as it is looked at. No row may lose a build, leave the
// install without a launcher it could start, or report a failure as success.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "case_runner.h"
#include "harness.h"

namespace {

using cases::Case;
using cases::kExe;
using cases::On;

constexpr char kNoWineLinks[] =
    "Wine shows a Unix symbolic link as the file it names; Windows links are made otherwise";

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
    // The link is installed as it is; its target's mode is not touched, so it cannot start.
    {.name = "StagedBuildIsALinkToAFileThatIsNotExecutable",
     .on = On::kPosix,
     .why_not_elsewhere = kNoWineLinks,
     .before = {{kExe, "old"}, {"Launcher.bin", "link:download.part"}, {"download.part", "new"}},
     .out = "0\n0\nCreateProcess failed (13).\n",  // EACCES
     .exit = 0,
     .after = {{kExe, "link:download.part"},
               {"download.part", "new@0644"},
               {"Launcher.bk", "old"},
               {"done", "empty"}}},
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
    // replaces a read-only backup too; Windows itself refuses (ERROR_ACCESS_DENIED), and the run
    // then prints -1 twice and starts the previous build, which stays in place.
    {.name = "ReadOnlyBackup",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}, {"Launcher.bk", "text:older@0444"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    // An empty staged file is what a power cut leaves of an unsynced download: never installed,
    // and left where it is for the launcher to stage again.
    {.name = "EmptyStagedFileIsNoUpdate",
     .before = {{kExe, "old"}, {"Launcher.bin", "empty"}},
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "empty"}, {"done", "empty"}},
     .started = "old"},
    // Staged files that are no program: installed as staged, and the failed start is reported.
    {.name = "HugeSparseStagedFileIsMovedNotCopied",
     .before = {{kExe, "old"}, {"Launcher.bin", "sparse:1073741824"}},
     .out = "0\n0\nCreateProcess failed (8).\n",
     .out_wine = "0\n0\nCreateProcess failed (193).\n",
     .exit = 0,
     .after = {{kExe, "big:1073741824"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .staged_moved_in_place = true},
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
    {.name = "ThreeLaunchersOnlyTheFirstIsStopped",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .running = 3,
     .terminated = 1,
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

}  // namespace
