// The run's order and statuses, on the updater's own main.cpp linked against fake leaves instead of
// the platform's: a directory of four names over numbered files, a launcher that is running or
// not, and an answer scripted for every call that can fail. Each run takes microseconds, so every
// combination of the failures is run, and each is held to what a run must never do: lose a build,
// start what it did not install or keep, report a move it did not make, or move a file before the
// launcher is stopped and the staged build is on disk. The black-box suites prove the leaves on
// real files and processes; this proves what main.cpp does with their answers.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/contract.h"
#include "common/file_id.h"
#include "launcher_process/detached_run.h"
#include "launcher_process/launcher_process.h"
#include "update/file_steps.h"
#include "update/run.h"
#include "update/run_guards.h"
#include "update/staged_build.h"

namespace {

// The files a directory can hold, by number: 0 is no file.
enum File { kNone = 0, kOld = 1, kNew = 2, kOlderBackup = 3, kMarker = 4, kPlanted = 5 };

// How the staged build fares in its checks.
enum class Staged { kReady, kBeingWritten, kIncomplete, kNotRunnable, kReplacedAfterChecks };

// How the launcher meets the run: not there, ended, refusing its end whole, quitting by itself as
// it is ended, ended but for one process that refuses, or ended with the look that confirms it
// failing (a fresh look then finds none).
enum class Launcher {
  kNotRunning,
  kRunning,
  kRefusesToEnd,
  kQuitsAsItIsEnded,
  kPartRefusesToEnd,
  kLookFailsAfterEnd
};

struct Script {
  // The directory before the run.
  File launcher = kOld, staged = kNew, backup = kNone;
  Launcher running = Launcher::kRunning;
  bool ours = true;        // InstallIsOurs
  bool lock_busy = false;  // another run keeps the lock past the wait
  bool detached = false;   // the run is handed to a detached copy, which exits 3
  bool outlives = true;    // RunOutlivesLauncher
  Staged checks = Staged::kReady;
  bool room = true;          // VolumeHasRoom
  bool backup_move = true;   // the first move of the swap
  bool replace_move = true;  // the second
  bool restore_move = true;  // putting the previous build back
  bool marker = true;        // WriteMarker
  bool start = true;         // StartLauncher, given the right file
  // Another file is put under the launcher's name between the swap and the start (a rename onto
  // it, as another user's could be), displacing whatever was there.
  bool taken_before_start = false;
  bool new_runs = true;  // the system runs the new build (false: it refuses it, ENOEXEC)
};

struct World {
  Script script;
  std::map<std::string, File> names;
  bool running = false;
  std::vector<std::string> log;
  File started = kNone;
  File displaced = kNone;  // what taken_before_start put out of the launcher's name
  int moves = 0;           // how many moves were asked for

  File At(const char* name) const {
    const auto it = names.find(name);
    return it == names.end() ? kNone : it->second;
  }
  // A move the script and the names allow (`ok`) is made; either way it is logged.
  bool Move(const char* from, const char* to, bool ok) {
    ++moves;
    log.push_back(std::string(ok ? "moved " : "refused ") + from + " > " + to);
    if (ok) {
      names[to] = At(from);
      names[from] = kNone;
    }
    return ok;
  }
};

World* g_world = nullptr;

World& W() { return *g_world; }

void Log(const std::string& entry) { W().log.push_back(entry); }

FileId IdOf(File file) { return FileId{1, static_cast<unsigned long long>(file)}; }

}  // namespace

// The leaves, as main.cpp calls them.

bool FileExists(const char* name) { return W().At(name) != kNone; }

bool InstallIsOurs(const char* const*, int) { return W().script.ours; }

bool FileIdentity(const char* name, FileId* id) {
  if (W().At(name) == kNone) return false;
  *id = IdOf(W().At(name));
  return true;
}

void FinishInterruptedMove(const char* staged, const char* current, const char* backup) {
  Log("finish");
  World& w = W();
  if (w.At(current) == kNone) return;
  if (w.At(staged) == w.At(current)) w.names[staged] = kNone;
  if (w.At(backup) == w.At(current)) w.names[backup] = kNone;
}

bool VolumeHasRoom() { return W().script.room; }

bool MoveReplacing(const char* from, const char* to, const char*, const FileId* expected) {
  World& w = W();
  const bool expected_there =
      expected != nullptr && w.At(from) != kNone && SameFile(IdOf(w.At(from)), *expected);
  return w.Move(from, to, w.script.backup_move && expected_there && w.At(from) != w.At(to));
}

// The staged build's move in, or the previous build's move back.
bool MoveNoReplace(const char* from, const char* to) {
  World& w = W();
  const bool allowed =
      strcmp(from, kStagedName) == 0 ? w.script.replace_move : w.script.restore_move;
  return w.Move(from, to, allowed && w.At(from) != kNone && w.At(to) == kNone);
}

bool WriteMarker(const char* name) {
  World& w = W();
  if (w.script.taken_before_start) {
    w.displaced = w.At(kLauncherExeName);
    w.names[kLauncherExeName] = kPlanted;
  }
  Log(W().script.marker ? "marker" : "no marker");
  if (W().script.marker) W().names[name] = kMarker;
  return W().script.marker;
}

void SyncDirectory() { Log("sync"); }

bool StagedBuildWaiting(const char* staged, const char* current) {
  return W().At(staged) != kNone && W().At(staged) != W().At(current);
}

StagedBuild::StagedBuild(const char* name) {
  file_ = W().At(name);
  id_ = IdOf(W().At(name));
  Log("checks");
}
StagedBuild::~StagedBuild() { Log("closed"); }
bool StagedBuild::HasNoWriter() const { return W().script.checks != Staged::kBeingWritten; }
bool StagedBuild::IsCompleteProgram() const { return W().script.checks != Staged::kIncomplete; }
bool StagedBuild::MakeRunnableLike(const char*) {
  return W().script.checks != Staged::kNotRunnable;
}
void StagedBuild::Sync() const {
  Log("staged synced");
  // Something else is put under the staged name after the checks.
  if (W().script.checks == Staged::kReplacedAfterChecks) W().names[kStagedName] = kPlanted;
}
bool StagedBuild::IsStillAt(const char* name) const { return W().At(name) == file_; }

void HoldOffInterruptions() { Log("held"); }

int RunExclusively(int (*run)(), int if_busy) {
  if (W().script.lock_busy) return if_busy;
  Log("locked");
  return run();
}

bool RunInDetachedCopy(int* status) {
  if (!W().script.detached) return false;
  *status = 3;
  return true;
}

bool RunOutlivesLauncher() { return W().script.outlives; }

bool IsLauncherRunning() { return W().running; }

ending::Ended TerminateLauncher() {
  World& w = W();
  Log("terminate");
  switch (w.script.running) {
    case Launcher::kRefusesToEnd:
      return ending::Ended::kNone;
    case Launcher::kQuitsAsItIsEnded:
      w.running = false;
      return ending::Ended::kNone;
    case Launcher::kPartRefusesToEnd:
      return ending::Ended::kPart;
    case Launcher::kLookFailsAfterEnd:
      w.running = false;
      return ending::Ended::kPart;
    default:
      w.running = false;
      return ending::Ended::kAll;
  }
}

Started StartLauncher(const FileId* expected, int* error) {
  World& w = W();
  const File there = w.At(kLauncherExeName);
  if (expected == nullptr || there == kNone || !SameFile(*expected, IdOf(there))) {
    *error = 5;
    Log("start refused");
    return Started::kFailed;
  }
  if (!w.script.start) {
    *error = 2;
    Log("start failed");
    return Started::kFailed;
  }
  if (there == kNew && !w.script.new_runs) {
    *error = 8;
    Log("build refused");
    return Started::kRefused;
  }
  w.started = there;
  Log("started");
  return Started::kYes;
}

namespace {

struct Outcome {
  int status;
  std::string output;
};

// One run of main.cpp over `w`, its standard output read through a pipe.
Outcome RunIn(World& w) {
  const Script& s = w.script;
  for (const auto& [name, file] : {std::pair{kLauncherExeName, s.launcher},
                                   {kStagedName, s.staged},
                                   {kBackupName, s.backup}}) {
    if (file != kNone) w.names[name] = file;
  }
  w.running = s.running != Launcher::kNotRunning && s.launcher != kNone;
  g_world = &w;
  fflush(stdout);
  int pipe_fds[2];
  EXPECT_EQ(pipe(pipe_fds), 0);
  const int saved = dup(1);
  dup2(pipe_fds[1], 1);
  close(pipe_fds[1]);
  Outcome out{UpdateRun(), ""};
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  char buf[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) out.output.append(buf, n);
  close(pipe_fds[0]);
  g_world = nullptr;
  return out;
}

std::string Where(const World& w) {
  std::string text;
  for (const auto& [name, file] : w.names) {
    if (file != kNone) text += name + "=" + std::to_string(file) + " ";
  }
  text += "| started " + std::to_string(w.started) + " |";
  for (const auto& entry : w.log) text += " " + entry;
  return text;
}

size_t IndexOf(const World& w, const std::string& entry, size_t from = 0) {
  const auto it = std::find(w.log.begin() + static_cast<long>(from), w.log.end(), entry);
  return static_cast<size_t>(it - w.log.begin());
}

// The first move asked for at `from` or after it, whether made or refused.
size_t NextMove(const World& w, size_t from) {
  while (from < w.log.size() && w.log[from].rfind("moved ", 0) != 0 &&
         w.log[from].rfind("refused ", 0) != 0) {
    ++from;
  }
  return from;
}

const std::string kBackupMoved = std::string("moved ") + kLauncherExeName + " > " + kBackupName;
const std::string kStagedMoved = std::string("moved ") + kStagedName + " > " + kLauncherExeName;
const std::string kRestored = std::string("moved ") + kBackupName + " > " + kLauncherExeName;
const std::string kRestoreRefused =
    std::string("refused ") + kBackupName + " > " + kLauncherExeName;
const std::string kPutBack = std::string("moved ") + kLauncherExeName + " > " + kStagedName;
const std::string kTerminationFailed =
    std::string("Erro ao terminar o processo ") + kLauncherExeName;

// What a run must hold to whatever its leaves answer.
void CheckRun(const Script& s) {
  World w;
  w.script = s;
  const Outcome out = RunIn(w);
  SCOPED_TRACE(Where(w));
  const bool was_running = s.running != Launcher::kNotRunning && s.launcher != kNone;

  // Nothing to do, not ours, a busy lock, a detached copy: nothing touched, nothing printed.
  const bool nothing = s.launcher == kNone && s.staged == kNone;
  if (nothing || !s.ours || s.lock_busy || s.detached) {
    EXPECT_EQ(out.status, s.detached ? 3 : 0);
    EXPECT_EQ(out.output, "");
    EXPECT_EQ(w.moves, 0);
    EXPECT_EQ(w.started, kNone);
    EXPECT_EQ(IndexOf(w, "terminate"), w.log.size());
    return;
  }
  // A launcher that could not be ended (or whose end would end the run): the run stops there,
  // having touched nothing, and says so.
  if (was_running && (!s.outlives || s.running == Launcher::kRefusesToEnd)) {
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.output, kTerminationFailed);
    EXPECT_EQ(w.moves, 0);
    EXPECT_EQ(w.At(kMarkerName), kNone);
    EXPECT_EQ(w.started, kNone);
    return;
  }
  // Part of it ended, part runs on: nothing moves under what runs, and the build in place starts
  // again, or a line says why it could not.
  if (was_running && s.running == Launcher::kPartRefusesToEnd) {
    EXPECT_EQ(w.moves, 0);
    EXPECT_EQ(w.At(kMarkerName), kNone);
    EXPECT_EQ(w.started, s.start ? s.launcher : kNone);
    EXPECT_EQ(out.status, s.start ? 1 : 0);
    EXPECT_EQ(out.output, kTerminationFailed + (s.start ? "" : "\nCreateProcess failed (2).\n"));
    return;
  }
  // No build lost: the previous and the staged build are each still under a name, but for one
  // that another file put out of the launcher's name, which is not the run's doing.
  auto kept = [&](File f) {
    if (f == w.displaced) return true;
    for (const auto& [name, file] : w.names) {
      if (file == f) return true;
    }
    return false;
  };
  if (s.launcher != kNone) {
    EXPECT_TRUE(kept(s.launcher));
  }
  if (s.staged != kNone && s.checks != Staged::kReplacedAfterChecks) {  // not the run's doing
    EXPECT_TRUE(kept(s.staged));
  }
  // What the launcher's name holds is one of the two builds; nothing only where there was none,
  // or where the restore itself was refused (the previous build is then the backup).
  const File now = w.At(kLauncherExeName);
  const bool restore_refused = IndexOf(w, kRestoreRefused) < w.log.size();
  const File swapped = s.taken_before_start ? w.displaced : now;
  // A refused build put back brings the backup back, whatever build it holds.
  const bool backup_back = IndexOf(w, kPutBack) < w.log.size() && now == s.backup;
  EXPECT_TRUE(swapped == kOld || swapped == kNew || backup_back ||
              (swapped == kNone && (s.launcher == kNone || restore_refused)));
  if (restore_refused) {
    EXPECT_EQ(w.At(kBackupName), s.launcher);
  }
  // Only what the swap left under the name is started, never a file put there since; the status
  // tells whether one was.
  if (s.taken_before_start) {
    EXPECT_EQ(now, kPlanted);
    EXPECT_EQ(w.started, kNone) << "the file put under the launcher's name was started";
  }
  EXPECT_EQ(out.status, w.started != kNone ? 1 : 0);
  const bool refused = IndexOf(w, "build refused") < w.log.size();
  if (now != kNone && s.start && !s.taken_before_start && !refused) {
    EXPECT_EQ(w.started, now);
  }
  // A build the system refuses to start, installed by the run or left installed, is put back: the
  // staged name holds it again, and the previous build is started where it could be put back.
  const bool put_back = IndexOf(w, kPutBack) < w.log.size();
  if (refused) {
    EXPECT_EQ(now == kNew, !put_back);
    if (put_back) {
      EXPECT_EQ(w.At(kStagedName), kNew);
    }
    if (IndexOf(w, kRestored, IndexOf(w, kPutBack)) < w.log.size()) {
      EXPECT_EQ(w.started, now);
      EXPECT_NE(w.started, kNone);
    }
  }
  // Whatever went wrong, once the run has ended the launcher, a launcher runs, or a line says why
  // none could.
  if (was_running && w.started == kNone) {
    EXPECT_NE(out.output.find("CreateProcess failed"), std::string::npos);
  }

  // The output: the two moves' results when a staged build waited, then the start's failure.
  const bool staged_waits = s.staged != kNone && s.staged != s.launcher;
  std::string expected;
  if (staged_waits) {
    expected += IndexOf(w, kBackupMoved) < w.log.size() ? "0\n" : "-1\n";
    expected += IndexOf(w, kStagedMoved) < w.log.size() ? "0\n" : "-1\n";
  }
  if (refused) expected += "CreateProcess failed (8).\n";
  if (w.started == kNone) {  // refused when nothing of the run's is there, or failed
    const bool restored = IndexOf(w, kRestored, IndexOf(w, kPutBack)) < w.log.size();
    expected += now != kNone && !s.start && !s.taken_before_start ? "CreateProcess failed (2).\n"
                : refused && !restored                            ? ""
                                                                  : "CreateProcess failed (5).\n";
  }
  EXPECT_EQ(out.output, expected);

  // The order. Every move after the launcher is stopped, the checks closed and the staged build
  // and its name on disk.
  const size_t first_move = NextMove(w, 0);
  if (first_move < w.log.size()) {
    EXPECT_LT(IndexOf(w, "finish"), first_move);
    const size_t synced = IndexOf(w, "staged synced");
    EXPECT_LT(synced, first_move);
    EXPECT_LT(IndexOf(w, "sync", synced), first_move);
    EXPECT_LT(IndexOf(w, "closed"), first_move);
  }
  // The previous build's new name is on disk before the staged build takes its old one.
  const size_t backup_moved = IndexOf(w, kBackupMoved);
  if (backup_moved < w.log.size()) {
    EXPECT_LT(IndexOf(w, "sync", backup_moved), NextMove(w, backup_moved + 1))
        << "no sync between the moves";
  }
  // A restore only where the swap left the launcher's name empty, or a refused build was put back.
  if (IndexOf(w, kRestored) < w.log.size() && !put_back) {
    EXPECT_EQ(IndexOf(w, kStagedMoved), w.log.size());
  }
  // Each move of the putting back on disk before the next, and before the start after it.
  if (put_back) {
    EXPECT_EQ(w.log[IndexOf(w, kPutBack) + 1], "sync");
    EXPECT_EQ(w.log[NextMove(w, IndexOf(w, kPutBack) + 1) + 1], "sync");
  }
  // The swap on disk before the marker, the marker (and its sync) before the start.
  const size_t marker = std::min(IndexOf(w, "marker"), IndexOf(w, "no marker"));
  ASSERT_LT(marker, w.log.size());
  if (w.moves > 0) {
    EXPECT_EQ(w.log[marker - 1], "sync");
  }
  if (s.marker) {
    EXPECT_EQ(w.log[marker + 1], "sync");
  } else {
    EXPECT_NE(w.log[marker + 1], "sync") << "a marker not made is not synced";
  }
  const size_t start = std::min({IndexOf(w, "started"), IndexOf(w, "start refused"),
                                 IndexOf(w, "start failed"), IndexOf(w, "build refused")});
  EXPECT_LT(marker, start);
  if (!refused) {
    EXPECT_EQ(start, w.log.size() - 1) << "nothing after the start";
  }
  // After a refused build: only the putting back, and the start of the previous build.
  for (size_t i = start + 1; i < w.log.size(); ++i) {
    const std::string& e = w.log[i];
    EXPECT_TRUE(e == "sync" || e == "started" || e == "start failed" || e == "start refused" ||
                NextMove(w, i) == i)
        << e;
  }
}

// Every combination of the directory and the answers.
TEST(RunOrder, EveryCombinationOfFailuresKeepsBothBuilds) {
  for (File launcher : {kOld, kNone}) {
    // The staged name or the backup on the launcher's own file: a move cut short left it so.
    for (File staged : {kNew, kNone, kOld}) {
      for (File backup : {kNone, kOlderBackup, kOld}) {
        for (Launcher running : {Launcher::kNotRunning, Launcher::kRunning, Launcher::kRefusesToEnd,
                                 Launcher::kQuitsAsItIsEnded, Launcher::kPartRefusesToEnd,
                                 Launcher::kLookFailsAfterEnd}) {
          for (Staged checks : {Staged::kReady, Staged::kBeingWritten, Staged::kIncomplete,
                                Staged::kNotRunnable, Staged::kReplacedAfterChecks}) {
            for (int faults = 0; faults < 3 << 8; ++faults) {
              Script s;
              s.launcher = launcher;
              s.staged = staged;
              s.backup = backup;
              s.running = running;
              s.checks = checks;
              s.outlives = !(faults & 1);
              s.room = !(faults & 2);
              s.backup_move = !(faults & 4);
              s.replace_move = !(faults & 8);
              s.restore_move = !(faults & 16);
              s.marker = !(faults & 32);
              s.start = !(faults & 64);
              s.ours = !(faults & 128);
              // What the start meets: the name as the swap left it, another file put under it,
              // or a new build the system refuses.
              s.taken_before_start = (faults >> 8) == 1;
              s.new_runs = (faults >> 8) != 2;
              CheckRun(s);
              if (HasFailure()) return;
            }
          }
        }
      }
    }
  }
}

// The paths users meet, each to its exact output, status and files.
TEST(RunOrder, EachPathToItsOutputStatusAndFiles) {
  // After the run, the file under each name: the launcher's, Launcher.bin, Launcher.bk; then the
  // file started (0: none).
  struct After {
    File launcher, staged, backup, started;
  };
  const struct {
    const char* name;
    Script script;
    const char* output;
    int status;
    After after;
  } rows[] = {
      {"update", {}, "0\n0\n", 1, {kNew, kNone, kOld, kNew}},
      {"over an older backup", {.backup = kOlderBackup}, "0\n0\n", 1, {kNew, kNone, kOld, kNew}},
      {"no update", {.staged = kNone}, "", 1, {kOld, kNone, kNone, kOld}},
      {"first install", {.launcher = kNone}, "-1\n0\n", 1, {kNew, kNone, kNone, kNew}},
      {"being written",
       {.checks = Staged::kBeingWritten},
       "-1\n-1\n",
       1,
       {kOld, kNew, kNone, kOld}},
      {"name replaced after the checks",
       {.checks = Staged::kReplacedAfterChecks},
       "-1\n-1\n",
       1,
       {kOld, kPlanted, kNone, kOld}},
      {"full volume", {.room = false}, "-1\n-1\n", 1, {kOld, kNew, kNone, kOld}},
      {"replace refused", {.replace_move = false}, "0\n-1\n", 1, {kOld, kNew, kNone, kOld}},
      {"replace and restore refused",
       {.replace_move = false, .restore_move = false},
       "0\n-1\nCreateProcess failed (5).\n",
       0,
       {kNone, kNew, kOld, kNone}},
      {"launcher refuses to end",
       {.running = Launcher::kRefusesToEnd},
       "Erro ao terminar o processo Korvanix Launcher 2.0.exe",
       1,
       {kOld, kNew, kNone, kNone}},
      {"launcher quits as it is ended",
       {.running = Launcher::kQuitsAsItIsEnded},
       "0\n0\n",
       1,
       {kNew, kNone, kOld, kNew}},
      {"new build refused by the system",
       {.new_runs = false},
       "0\n0\nCreateProcess failed (8).\n",
       1,
       {kOld, kNew, kNone, kOld}},
      {"new build refused and no previous build",
       {.launcher = kNone, .new_runs = false},
       "-1\n0\nCreateProcess failed (8).\n",
       0,
       {kNew, kNone, kNone, kNone}},
      {"part of the launcher refuses to end",
       {.running = Launcher::kPartRefusesToEnd},
       "Erro ao terminar o processo Korvanix Launcher 2.0.exe",
       1,
       {kOld, kNew, kNone, kOld}},
      {"the look after the end fails, the next finds none",
       {.running = Launcher::kLookFailsAfterEnd},
       "0\n0\n",
       1,
       {kNew, kNone, kOld, kNew}},
      {"start fails",
       {.start = false},
       "0\n0\nCreateProcess failed (2).\n",
       0,
       {kNew, kNone, kOld, kNone}},
      {"marker not made", {.marker = false}, "0\n0\n", 1, {kNew, kNone, kOld, kNew}},
      {"name taken between the swap and the start",
       {.taken_before_start = true},
       "0\n0\nCreateProcess failed (5).\n",
       0,
       {kPlanted, kNone, kOld, kNone}},
      {"another user's names", {.ours = false}, "", 0, {kOld, kNew, kNone, kNone}},
      {"lock kept by another run", {.lock_busy = true}, "", 0, {kOld, kNew, kNone, kNone}},
      {"handed to a detached copy", {.detached = true}, "", 3, {kOld, kNew, kNone, kNone}},
  };
  for (const auto& row : rows) {
    World w;
    w.script = row.script;
    const Outcome out = RunIn(w);
    SCOPED_TRACE(std::string(row.name) + ": " + Where(w));
    EXPECT_EQ(out.output, row.output);
    EXPECT_EQ(out.status, row.status);
    EXPECT_EQ(w.At(kLauncherExeName), row.after.launcher);
    EXPECT_EQ(w.At(kStagedName), row.after.staged);
    EXPECT_EQ(w.At(kBackupName), row.after.backup);
    EXPECT_EQ(w.started, row.after.started);
    const bool marker_made = row.script.marker && row.script.ours && !row.script.lock_busy &&
                             !row.script.detached &&
                             row.script.running != Launcher::kRefusesToEnd &&
                             row.script.running != Launcher::kPartRefusesToEnd;
    EXPECT_EQ(w.At(kMarkerName), marker_made ? kMarker : kNone);
  }
}

// A run cut short between the moves left one file under two names: the next run drops the
// staged name and starts what is in place, not moving it again.
TEST(RunOrder, AnInterruptedMoveIsFinishedNotRepeated) {
  World w;
  w.script.launcher = kNew;
  w.script.staged = kNew;
  w.script.backup = kOld;
  const Outcome out = RunIn(w);
  SCOPED_TRACE(Where(w));
  EXPECT_EQ(out.output, "");
  EXPECT_EQ(out.status, 1);
  EXPECT_EQ(w.moves, 0);
  EXPECT_EQ(w.At(kStagedName), kNone);
  EXPECT_EQ(w.At(kBackupName), kOld);
  EXPECT_EQ(w.started, kNew);
}

}  // namespace
