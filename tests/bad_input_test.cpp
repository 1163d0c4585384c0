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
     .on = On::kLinux,
     .why_not_elsewhere = kNoWineLinks,
     .before = {{kExe, "link:real.exe"}, {"real.exe", "old"}, {"Launcher.bin", "new"}},
     .out = "0\n0\n",
     .exit = 1,
     .after =
         {{kExe, "new"}, {"Launcher.bk", "link:real.exe"}, {"real.exe", "old"}, {"done", "empty"}},
     .started = "new"},
    // Its target's mode is not touched, so it could not start: it is not installed.
    {.name = "StagedBuildIsALinkToAFileThatIsNotExecutable",
     .on = On::kLinux,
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
     .on = On::kLinux,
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
     .on = On::kLinux,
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
    // A planted "done" link must not truncate the file it names, nor create the one it names.
    // Under Wine it opens as that file, with nothing in its attributes to tell.
    {.name = "MarkerIsALink",
     .before = {{kExe, "old"}, {"done", "link:keep.txt"}, {"keep.txt", "text:precious"}},
     .exit = 1,
     .after = {{kExe, "old"}, {"done", "link:keep.txt"}, {"keep.txt", "text:precious"}},
     .started = "old"},
    // Wine looks names up without regard to case, the Linux directory under it does not: a link
    // to a case variant of the name opens as that other file. Natively it is a link like any.
    {.name = "MarkerLinkedToACaseVariant",
     .before =
         {{kExe, "old"}, {"Launcher.bin", "new"}, {"done", "link:DONE"}, {"DONE", "text:precious"}},
     .out = "0\n0\n",
     .exit = 1,
     .after =
         {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "link:DONE"}, {"DONE", "text:precious"}},
     .started = "new"},
    {.name = "MarkerIsADanglingLink",
     .before = {{kExe, "old"}, {"done", "link:created.txt"}},
     .exit = 1,
     .after = {{kExe, "old"}, {"done", "link:created.txt"}},
     .started = "old"},
    // Under Wine a move of a name that is a symbolic link moves the file behind it, wherever it
    // is: the install is one the run cannot update, and nothing is ended, moved or started.
    {.name = "ExecutableIsALinkUnderWine",
     .on = On::kWine,
     .why_not_elsewhere = "natively the link itself is moved (ExecutableIsALink)",
     .before = {{kExe, "link:real.exe"}, {"real.exe", "old"}, {"Launcher.bin", "new"}},
     .after = {{kExe, "link:real.exe"}, {"real.exe", "old"}, {"Launcher.bin", "new"}}},
    // Some drivers (shared folders, virtual drives) give no final path: the names' own
    // attributes say whether they are links, and the update goes on.
    {.name = "FileSystemWithoutFinalPathsIsUpdated",
     .on = On::kWine,
     .why_not_elsewhere = "the final path is asked on Windows only",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .inject = {"GetFinalPathNameByHandleW:0:error=1"},
     .out = "0\n0\n",
     .exit = 1,
     .after = cases::kSwapped,
     .started = "new"},
    {.name = "StagedBuildIsALinkUnderWine",
     .on = On::kWine,
     .why_not_elsewhere =
         "natively the link itself is moved (StagedBuildIsALinkToAnExecutableFile)",
     .before = {{kExe, "old"}, {"Launcher.bin", "link:download.part"}, {"download.part", "new"}},
     .after = {{kExe, "old"}, {"Launcher.bin", "link:download.part"}, {"download.part", "new"}}},
    // Under Wine a second name that is one of the install's to Windows, in another case, is a
    // second file that name may reach: the install is left alone, the build under the exact
    // launcher name kept there.
    {.name = "StagedBuildLinkedToACaseVariantUnderWine",
     .on = On::kWine,
     .why_not_elsewhere =
         "natively the link itself is moved (StagedBuildIsALinkToAnExecutableFile)",
     .before = {{kExe, "old"}, {"Launcher.bin", "link:LAUNCHER.BIN"}, {"LAUNCHER.BIN", "new"}},
     .after = {{kExe, "old"}, {"Launcher.bin", "link:LAUNCHER.BIN"}, {"LAUNCHER.BIN", "new"}}},
    {.name = "LauncherNameTwiceInTwoCasesUnderWine",
     .on = On::kWine,
     .why_not_elsewhere =
         "natively another case is another name (ANameDifferingInCaseIsNotTheLauncher)",
     .before = {{kExe, "old"},
                {"korvanix launcher 2.0.exe", "text:theirs"},
                {"Launcher.bin", "new"}},
     .after = {{kExe, "old"},
               {"korvanix launcher 2.0.exe", "text:theirs"},
               {"Launcher.bin", "new"}}},
    // A run cut short between the link and the unlink of a replacing move leaves the new build
    // under both names; the next run must not move it over the backup of the old one.
    {.name = "InterruptedMoveIsFinishedNotRepeated",
     .on = On::kLinux,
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
     .on = On::kLinux,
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
     .on = On::kLinux,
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
     .on = On::kLinux,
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
     .on = On::kLinux,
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
     .on = On::kLinux,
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
     .on = On::kLinux,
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
     .on = On::kLinux,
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
     .on = On::kLinux,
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
     .on = On::kLinux,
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
     .on = On::kLinux,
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
      ADD_FAILURE() << "round " << i << ": exit " << result.exit_code << ", output " << result.out
                    << ", said " << result.err;
    }
    EXPECT_EQ(harness::WaitLauncherLog(dir.path(), 20000).size(), 1u) << "round " << i;
  }
  std::printf("launcher quitting around the check: %d rounds, %d stopped updates\n", rounds,
              stopped);
}

}  // namespace
