// The updater's behaviour as one table: files and launchers before a run -> output bytes, exit
// status, files after and which build was started. Every row runs the real updater in a scratch
// directory, natively or under Wine.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "case_runner.h"

namespace {

using cases::Case;
using cases::kExe;
using cases::On;

// An update with a running launcher that only kill() can end: pidfd is answered by `injection`.
Case FallsBackToKill(const char* name, const char* injection) {
  return {.name = name,
          .on = On::kLinux,
          .why_not_elsewhere = "pidfd is Linux's",
          .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
          .running = 1,
          .terminated = 1,
          .inject = {injection},
          .out = "0\n0\n",
          .exit = 1,
          .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
          .started = "new"};
}

// The faults of each platform's injector belong to that platform; each has rows of its own.
const char* OtherInjector(On on) {
  return on == On::kLinux ? "the Wine rows fault the Win32 calls instead"
                          : "the native rows fault the system calls instead";
}

// A launcher that cannot be ended: the message, status 1, nothing touched.
Case RefusedTermination(const char* name, On on, std::vector<std::string> injections) {
  return {.name = name,
          .on = on,
          .why_not_elsewhere = OtherInjector(on),
          .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
          .running = 1,
          .inject = std::move(injections),
          .out = "Erro ao terminar o processo Korvanix Launcher 2.0.exe",
          .exit = 1,
          .after = {{kExe, "old"}, {"Launcher.bin", "new"}}};
}

// The launcher quits by itself while the run is held at `injection`, which then goes on or fails;
// the launcher being gone, the update goes on.
Case LauncherGoneAt(const char* name, On on, const char* injection) {
  return {.name = name,
          .on = on,
          .why_not_elsewhere = OtherInjector(on),
          .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
          .running = 1,
          .exits_after_ms = 1000,
          .inject = {injection},
          .out = "0\n0\n",
          .exit = 1,
          .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
          .started = "new"};
}

// A staged build that passes every check before the moves, and that the kernel still refuses at
// its start (`error`), beside the files it names (`beside`): it is put back under the staged name,
// the previous build back under the launcher's, and the previous build started. The output: both
// moves' lines, then the refused start's.
Case RefusedAtItsStart(const char* name, const std::string& staged, cases::Files beside,
                       int error) {
  cases::Files before = beside, after = beside;
  before.insert({{kExe, "old"}, {"Launcher.bin", staged}});
  after.insert({{kExe, "old"}, {"Launcher.bin", staged}, {"done", "empty"}});
  return {.name = name,
          .on = On::kLinux,
          .why_not_elsewhere = "made of scripts and ELF interpreters",
          .before = before,
          .out = "0\n0\nCreateProcess failed (" + std::to_string(error) + ").\n",
          .exit = 1,
          .after = after,
          .started = "old"};
}

const Case kCases[] = {
    {.name = "NothingThere", .out = "", .exit = 0, .after = {}, .started = ""},
    {.name = "ExecutableIsADirectory",
     .before = {{kExe, "dir"}},
     .exit = 0,
     .after = {{kExe, "dir"}}},
    {.name = "NoUpdateStartsTheLauncherAndTruncatesTheMarker",
     .before = {{kExe, "old"}, {"done", "text:stale"}},
     .exit = 1,
     .after = {{kExe, "old"}, {"done", "empty"}},
     .started = "old"},
    {.name = "Update",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    {.name = "UpdateStopsTheRunningLauncherFirst",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .running = 1,
     .terminated = 1,
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    {.name = "BothOfTwoLaunchersAreStopped",
     .before = {{kExe, "old"}},
     .running = 2,
     .terminated = 2,
     .exit = 1,
     .after = {{kExe, "old"}, {"done", "empty"}},
     .started = "old"},
    {.name = "ANameDifferingInCaseIsNotTheLauncher",
     .before = {{kExe, "old"}},
     .other_case_running = true,
     .exit = 1,
     .after = {{kExe, "old"}, {"done", "empty"}},
     .started = "old"},
    // An earlier update's backup gives way to the executable being replaced now.
    {.name = "UpdateSupersedesAnOlderBackup",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}, {"Launcher.bk", "text:older"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    {.name = "UpdateWithoutAnExecutableInstallsTheStagedBuild",
     .before = {{"Launcher.bin", "new"}},
     .out = "-1\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"done", "empty"}},
     .started = "new"},
    // A backup that cannot be replaced blocks the update; the old build keeps running.
    {.name = "BackupNameTakenByADirectory",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}, {"Launcher.bk", "dir"}},
     .out = "-1\n-1\n",
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "new"}, {"Launcher.bk", "dir"}, {"done", "empty"}},
     .started = "old"},
    // A staged build that passes every check a loader needs the updater to make, and still
    // cannot start: a script whose interpreter is missing, a PE image of size zero.
    // A script whose interpreter is missing, or that names none, would fail at its start: it is
    // refused like any build that cannot start.
    {.name = "ScriptWithoutItsInterpreterStaysStaged",
     .on = On::kLinux,
     .why_not_elsewhere = "Windows starts no script",
     .before = {{kExe, "old"}, {"Launcher.bin", "text:#!/nonexistent/sh\n"}},
     .out = "-1\n-1\n",
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "text:#!/nonexistent/sh\n"}, {"done", "empty"}},
     .started = "old"},
    {.name = "ScriptNamingNoInterpreterStaysStaged",
     .on = On::kLinux,
     .why_not_elsewhere = "Windows starts no script",
     .before = {{kExe, "old"}, {"Launcher.bin", "text:#!"}},
     .out = "-1\n-1\n",
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "text:#!"}, {"done", "empty"}},
     .started = "old"},
    // A build the loader cannot map passes every header check and fails at its start (Linux
    // refuses such a build at its headers): it is put back, and the previous build started.
    {.name = "ImageNoLoaderMapsIsPutBack",
     .on = On::kWine,
     .why_not_elsewhere = "an ELF the kernel cannot map fails its header check",
     .before = {{kExe, "old"}, {"Launcher.bin", "no-image-size"}},
     .out = "0\n0\nCreateProcess failed (193).\n",  // ERROR_BAD_EXE_FORMAT
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "no-image-size"}, {"done", "empty"}},
     .started = "old"},
    // The replacing move refused after the backup move: the previous build goes back in place.
    {.name = "RefusedReplacementRestoresThePreviousBuild",
     .on = On::kLinux,
     .why_not_elsewhere = "the Wine row holds the staged file open instead",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}, {"Launcher.bk", "text:older"}},
     .inject = {"renameat2:error=EIO:when=1"},
     .out = "0\n-1\n",
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "new"}, {"done", "empty"}},
     .started = "old"},
    // Another process (a scanner) holds the staged build without sharing its deletion: it cannot
    // be moved, which the run sees before it moves anything, so the older backup stays.
    {.name = "HeldStagedFileKeepsTheOlderBackup",
     .on = On::kWine,
     .why_not_elsewhere = "an open file does not block a move on Linux",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}, {"Launcher.bk", "text:older"}},
     .held = "Launcher.bin",
     .out = "-1\n-1\n",
     .exit = 1,
     .after =
         {{kExe, "old"}, {"Launcher.bin", "new"}, {"Launcher.bk", "text:older"}, {"done", "empty"}},
     .started = "old"},
    // A download still being written under the staged name, its writer not done with it: moved
    // in, it would fail to start (ETXTBSY; a sharing violation on Windows). It stays staged.
    {.name = "StagedBuildStillBeingWrittenStaysStaged",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .running = 1,
     .terminated = 1,
     .written = "Launcher.bin",
     .out = "-1\n-1\n",
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "new"}, {"done", "empty"}},
     .started = "old"},
    // A volume with no room left: a move may need room for its name, and the restore would find
    // none either. Neither move is made; the previous build starts.
    {.name = "FullVolumeMovesNothing",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .out = "-1\n-1\n",
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "new"}, {"done", "empty"}},
     .started = "old",
     .full_volume = true,
     .hold_start = true},
    // Another install's launcher, found first, is not this install's: only ours is ended.
    {.name = "AnotherInstallsLauncherKeepsRunning",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .running = 1,
     .terminated = 1,
     .other_install_running = true,
     .out = "0\n0\n",
     .exit = 1,
     .after = cases::kSwapped,
     .started = "new"},
    // A run with nothing to do here, as one started in the wrong directory: it ends no launcher.
    {.name = "NothingToDoEndsNoLauncher", .other_install_running = true, .exit = 0, .after = {}},
    // Nothing left to start; a launcher elsewhere on PATH is never taken instead.
    {.name = "StartFailureWithoutAnExecutable",
     .on = On::kLinux,
     .why_not_elsewhere = "the Wine row holds the staged file open instead",
     .before = {{"Launcher.bin", "new"}},
     .inject = {"renameat2:error=EIO:when=1"},
     .decoy_on_path = true,
     .out = "-1\n-1\nCreateProcess failed (2).\n",
     .exit = 0,
     .after = {{"Launcher.bin", "new"}, {"done", "empty"}}},
    {.name = "HeldStagedFileWithoutAnExecutable",
     .on = On::kWine,
     .why_not_elsewhere = "an open file does not block a move on Linux",
     .before = {{"Launcher.bin", "new"}},
     .held = "Launcher.bin",
     .decoy_on_path = true,
     .out = "-1\n-1\nCreateProcess failed (2).\n",
     .exit = 0,
     .after = {{"Launcher.bin", "new"}, {"done", "empty"}}},
    // A staged build that cannot be given the permission to run is not installed over one that
    // could run: neither move is made.
    {.name = "StagedBuildThatCannotBeMadeRunnableStaysStaged",
     .on = On::kLinux,
     .why_not_elsewhere = "Windows files have no permission bits",
     .before = {{kExe, "old@0755"}, {"Launcher.bin", "new@0644"}},
     .inject = {"fchmod:error=EPERM"},
     .out = "-1\n-1\n",
     .exit = 1,
     .after = {{kExe, "old@0755"}, {"Launcher.bin", "new@0644"}, {"done", "empty"}},
     .started = "old"},
    // A file system with neither RENAME_NOREPLACE nor hard links: the never-replacing move looks,
    // then renames. The update applies, and so does the restore when the replacing move fails.
    {.name = "UpdateWithoutRenameNoReplaceOrLinks",
     .on = On::kLinux,
     .why_not_elsewhere = "the refusals are injected natively",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}, {"Launcher.bk", "text:older"}},
     .inject = {"renameat2:error=EINVAL", "link:error=EPERM"},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    {.name = "RestoreWithoutRenameNoReplaceOrLinks",
     .on = On::kLinux,
     .why_not_elsewhere = "the refusals are injected natively",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}, {"Launcher.bk", "text:older"}},
     .inject = {"renameat2:error=EINVAL", "link:error=EPERM", "rename:error=EIO:when=2"},
     .out = "0\n-1\n",
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "new"}, {"done", "empty"}},
     .started = "old"},
    // The staged file is the one that is moved, "Launcher.bin"; a lower-case name alone is not an
    // update where names are case-sensitive, and is the same file where they are not.
    {.name = "LowerCaseStagedNameAloneIsNoUpdate",
     .on = On::kLinux,
     .why_not_elsewhere = "Windows names ignore case: see LowerCaseStagedNameIsTheStagedFile",
     .before = {{kExe, "old"}, {"launcher.bin", "new"}},
     .exit = 1,
     .after = {{kExe, "old"}, {"launcher.bin", "new"}, {"done", "empty"}},
     .started = "old"},
    {.name = "LowerCaseStagedNameIsTheStagedFile",
     .on = On::kWine,
     .why_not_elsewhere = "Linux names are case-sensitive",
     .before = {{kExe, "old"}, {"launcher.bin", "new"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    {.name = "CapitalisedStagedNameIsMovedAndTheLowerCaseOneStays",
     .on = On::kLinux,
     .why_not_elsewhere = "Windows names ignore case: two such files cannot exist",
     .before = {{kExe, "old"}, {"launcher.bin", "text:other"}, {"Launcher.bin", "new"}},
     .out = "0\n0\n",
     .exit = 1,
     .after =
         {{kExe, "new"}, {"Launcher.bk", "old"}, {"launcher.bin", "text:other"}, {"done", "empty"}},
     .started = "new"},
    // A download lacks the execute bit: the new build takes the old one's permissions.
    {.name = "StagedBuildTakesThePermissionsOfTheOldOne",
     .on = On::kLinux,
     .why_not_elsewhere = "Windows files have no permission bits",
     .before = {{kExe, "old@0710"}, {"Launcher.bin", "new@0640"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new@0710"}, {"Launcher.bk", "old@0710"}, {"done", "empty@0644"}},
     .started = "new"},
    {.name = "StagedBuildWithoutAPredecessorBecomesExecutableWhereReadable",
     .on = On::kLinux,
     .why_not_elsewhere = "Windows files have no permission bits",
     .before = {{"Launcher.bin", "new@0640"}},
     .out = "-1\n0\n",
     .exit = 1,
     .after = {{kExe, "new@0750"}, {"done", "empty@0644"}},
     .started = "new"},
    // A refused termination request stops the run before any file is touched. Under Wine,
    // through win32_fault: a refused OpenProcess or TerminateProcess, and the second snapshot
    // failing, with the launcher still running.
    RefusedTermination("RefusedTerminationStopsTheRun", On::kLinux,
                       {"pidfd_send_signal:error=EPERM", "kill:error=EPERM"}),
    RefusedTermination("RefusedTerminationWithoutPidfd", On::kLinux,
                       {"pidfd_open:error=ENOSYS", "kill:error=EPERM"}),
    // The first two opens ask where each snapshot's launcher runs from; the third asks to end it
    // and to await its end.
    RefusedTermination("OpenProcessRefusedStopsTheRun", On::kWine, {"OpenProcess:3:error=5"}),
    RefusedTermination("TerminateProcessRefusedStopsTheRun", On::kWine,
                       {"TerminateProcess:1:error=5"}),
    RefusedTermination("SnapshotFailingAtTheTerminationStopsTheRun", On::kWine,
                       {"CreateToolhelp32Snapshot:2:error=5"}),
    // A snapshot refused for want of memory is taken again, within the wait.
    {.name = "SnapshotFailingForNowIsTakenAgain",
     .on = On::kWine,
     .why_not_elsewhere = "the snapshot is Windows'",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .running = 1,
     .terminated = 1,
     .inject = {"CreateToolhelp32Snapshot:2:error=8"},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    // The same natively: no descriptor left to open /proc, for a moment.
    {.name = "ProcListFailingForNowIsReadAgain",
     .on = On::kLinux,
     .why_not_elsewhere = "/proc is Linux's",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .running = 1,
     .terminated = 1,
     .inject = {"getdents64:error=EMFILE:when=2"},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    // Real Windows, which Wine cannot show: in a job that kills on close and refuses breakaway,
    // ending the launcher would end the run (where the launcher holds the job), so it is not
    // ended: nothing is touched.
    {.name = "JobThatCannotBeLeftStopsTheRunBeforeTheLauncher",
     .on = On::kWine,
     .why_not_elsewhere = "jobs are Windows'",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .running = 1,
     .job_without_breakaway = true,
     .out = "Erro ao terminar o processo Korvanix Launcher 2.0.exe",
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "new"}}},
    // A look at the processes that fails is no proof that none of the launcher runs: the
    // termination looks again, and ends the launcher its own look finds.
    {.name = "SnapshotFailingAtTheCheckIsNoAnswer",
     .on = On::kWine,
     .why_not_elsewhere = "the snapshot is Windows'",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .running = 1,
     .terminated = 1,
     .inject = {"CreateToolhelp32Snapshot:1:error=8"},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    // Where no look can be made, the run cannot know, and touches nothing, as when the launcher
    // cannot be ended.
    {.name = "ProcListFailingAtTheCheckTouchesNothing",
     .on = On::kLinux,
     .why_not_elsewhere = "/proc is Linux's",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .running = 1,
     .terminated = 0,
     .inject = {"getdents64:error=EIO"},
     .out = "Erro ao terminar o processo Korvanix Launcher 2.0.exe",
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "new"}}},
    // The launcher quits on its own after starting the updater; it is gone by the time the
    // termination is attempted, which is no reason to abandon the update.
    LauncherGoneAt("LauncherThatExitsByItselfDoesNotStopTheUpdate", On::kLinux,
                   "pidfd_open:delay_enter=2500000"),
    LauncherGoneAt("LauncherGoneBeforeOpenProcess", On::kWine, "OpenProcess:1:delay=2500+error=87"),
    LauncherGoneAt("LauncherGoneBeforeTerminateProcess", On::kWine,
                   "TerminateProcess:1:delay=2500+error=5"),
    // Where pidfd is missing (a kernel before 5.3) or refused (a seccomp profile), kill() on the
    // pid found ends the launcher.
    FallsBackToKill("TerminationWithoutPidfdFallsBackToKill", "pidfd_open:error=ENOSYS"),
    FallsBackToKill("SandboxRefusingPidfdOpenFallsBackToKill", "pidfd_open:error=EPERM"),
    FallsBackToKill("SandboxRefusingPidfdSignalFallsBackToKill", "pidfd_send_signal:error=EPERM"),
    FallsBackToKill("SandboxWithoutPidfdSignalFallsBackToKill", "pidfd_send_signal:error=ENOSYS"),
    // The kernel's own refusals, which no check before the moves sees: a "#!" line cut at its
    // 255 bytes before the interpreter's name (ENOEXEC), an interpreter that is an empty file
    // (ENOEXEC), a script whose interpreter is missing (ENOENT), an ELF interpreter that may not be
    // run (EACCES) or that is no program (EIO).
    RefusedAtItsStart("ScriptLineTheKernelCutsIsPutBack",
                      "text:#!" + std::string(300, ' ') + "/bin/sh\n", {}, 8),
    RefusedAtItsStart("ScriptNamingAnEmptyProgramIsPutBack", "text:#!./empty\n",
                      {{"empty", "empty@0755"}}, 8),
    RefusedAtItsStart("ScriptNamingAScriptWithoutItsInterpreterIsPutBack", "text:#!./inner\n",
                      {{"inner", "text:#!/nonexistent/sh\n@0755"}}, 2),
    RefusedAtItsStart("ProgramWhoseInterpreterMayNotRunIsPutBack", "interp:./interp",
                      {{"interp", "text:#!/bin/sh\n@0644"}}, 13),
    RefusedAtItsStart("ProgramWhoseInterpreterIsNoProgramIsPutBack", "interp:./interp",
                      {{"interp", "empty@0755"}}, 5),
    // What the updater is handed changes nothing: arguments, environment, a leaked descriptor.
    {.name = "ArgumentsEnvironmentAndLeakedDescriptorsChangeNothing",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .args = {"--help", "Launcher.bin", "/tmp"},
     .env = {"LAUNCHER=evil.exe", "UPDATE_DIR=/tmp"},
     .decoy_on_path = true,
     .leak_fd = true,
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
};

class UpdateCase : public ::testing::TestWithParam<Case> {};

TEST_P(UpdateCase, Run) { cases::RunCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Table, UpdateCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// x64 builds on the two Windows hosts. On a 64-bit Windows a running x64 launcher is found, ended
// and replaced, and a staged x64 build is installed; a 32-bit Windows cannot start one, so there
// it stays staged and the previous build starts.
TEST(Machines, X64Builds) {
  const auto& t = harness::TheTarget();
  if (!t.wine()) GTEST_SKIP() << "the x64 stand-ins are Windows programs";
  if (t.updater_x64)
    GTEST_SKIP() << "the x86-64 update.exe's own stand-ins are x64: every row is one";
  if (t.old64.empty()) GTEST_SKIP() << "no x64 stand-ins: x86_64-w64-mingw32-g++ is missing";
  const bool x64 = t.wine_arch == "win64";
  cases::RunCase(
      {.name = "StagedX64Build",
       .before = {{kExe, "old"}, {"Launcher.bin", "new64"}},
       .out = x64 ? "0\n0\n" : "-1\n-1\n",
       .exit = 1,
       .after = x64 ? cases::Files{{kExe, "new64"}, {"Launcher.bk", "old"}, {"done", "empty"}}
                    : cases::Files{{kExe, "old"}, {"Launcher.bin", "new64"}, {"done", "empty"}},
       .started = x64 ? "new64" : "old"});
  if (!x64) return;
  for (const char* staged : {"new", "new64"}) {
    cases::RunCase({.name = "RunningX64Launcher",
                    .before = {{kExe, "old64"}, {"Launcher.bin", staged}},
                    .running = 1,
                    .terminated = 1,
                    .out = "0\n0\n",
                    .exit = 1,
                    .after = {{kExe, staged}, {"Launcher.bk", "old64"}, {"done", "empty"}},
                    .started = staged});
  }
}

}  // namespace
