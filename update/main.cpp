// The updater's run: stop the launcher, swap a staged build into place keeping the previous one as
// a backup, leave the completion marker and start the launcher again.
//
// Exit status: 1 when a launcher runs afterwards (started, or one that could not be ended), 0 when
// there was nothing to start, the start failed, or another process kept the install's lock.
// Callers rely on these values as they are. Once the run has ended any process of the launcher,
// every way out starts a launcher again or prints why none could start.
#include <stdio.h>

#include "common/contract.h"
#include "file_steps.h"
#include "launcher_process/detached_run.h"
#include "launcher_process/launcher_process.h"
#include "run.h"
#include "run_guards.h"
#include "staged_build.h"

namespace {

// A closed or full output loses the line, or holds the run here, and nothing else: by the time a
// result line is written, the swap it reports is settled.
void PrintMoveResult(bool moved) {
  printf(kMoveResultFormat, moved ? 0 : -1);
  // Every stream, which here is standard output alone: naming it would bring MinGW's emulation of
  // the C runtime's stream table into update.exe, a page of data and one of unwind tables.
  fflush(nullptr);
}

// What stopping the launcher came to.
enum class Stop {
  kNotRunning,  // none ran, or the one seen quit by itself: nothing ended by the run
  kEnded,       // the run ended it
  kRefused,     // it runs on, whole: nothing ended
  kEndedPart,   // the run ended part of it, and the rest runs on (or the run cannot tell)
};

// A launcher that exits by itself between the check and the termination request is the usual case
// (it starts us, then quits), so a failed end only counts while the launcher is still there: a
// fresh look decides. A launcher whose end would end this run too is left running: the run would
// die with it, possibly between its moves.
Stop StopLauncher() {
  if (!IsLauncherRunning()) return Stop::kNotRunning;
  if (!RunOutlivesLauncher()) return Stop::kRefused;
  const ending::Ended ended = TerminateLauncher();
  if (ended == ending::Ended::kAll) return Stop::kEnded;
  const bool part = ended == ending::Ended::kPart;
  if (IsLauncherRunning()) return part ? Stop::kEndedPart : Stop::kRefused;
  return part ? Stop::kEnded : Stop::kNotRunning;
}

// What the launcher's name leads to afterwards by the run's doing: the staged build moved in
// (`installed`), or the build it kept, left in place or put back (`kept`); null when neither is
// there, the restore having failed.
const FileId* ApplyStagedBuild(const FileId* kept, FileId* installed) {
  bool backup = false, replace = false;
  // A staged build still being written, that is no complete program for this machine, or that
  // cannot be made runnable, is never moved in: installing it would leave a launcher that cannot
  // start. Its data is on disk before any name changes on its account. Nor is a file put under the
  // staged name after the checks, nor anything on a volume without room, where the restore could
  // fail for room too.
  bool ready;
  {
    StagedBuild staged(kStagedName);
    ready = staged.HasNoWriter() && staged.IsCompleteProgram() &&
            staged.MakeRunnableLike(kLauncherExeName);
    if (ready) {
      staged.Sync();
      SyncDirectory();  // the staged name itself, before anything is moved on its account
    }
    ready = ready && staged.IsStillAt(kStagedName);
    *installed = staged.id();
  }
  const FileId* now = kept;
  if (ready && VolumeHasRoom()) {
    // The backup move replaces the older backup: it moves only the build the run kept, never a
    // file put under the launcher's name since, which would leave no previous build to go back to.
    backup = MoveReplacing(kLauncherExeName, kBackupName, kStagedName, kept);
    // The previous build's new name first: a file system free to reorder the two renames could
    // otherwise keep only the second, and the previous build would have no name left.
    if (backup) SyncDirectory();
    replace = MoveNoReplace(kStagedName, kLauncherExeName);
    // With the previous build moved aside and the new one refused, nothing would be left to
    // start: put the previous build back. The staged build stays staged for the next run.
    if (replace) {
      now = installed;
    } else if (backup && !MoveNoReplace(kBackupName, kLauncherExeName)) {
      now = nullptr;
    }
    // The swap is on disk before the marker that reports it can be.
    SyncDirectory();
  }
  PrintMoveResult(backup);
  PrintMoveResult(replace);
  return now;
}

// The build the run installed, which the system refused to start, goes back to the staged name,
// and the previous build back from the backup name under the launcher's name: each move on disk
// before the next, as the swap's are. True when both moves were made.
bool PutBack() {
  if (!MoveNoReplace(kLauncherExeName, kStagedName)) return false;
  SyncDirectory();
  const bool restored = MoveNoReplace(kBackupName, kLauncherExeName);
  SyncDirectory();
  return restored;
}

// Starts `start`, or prints why it could not on a line of its own (after `before`). The status of
// the run: 1 when a launcher was started.
int StartOrSay(const FileId* start, Started* how, const char* before) {
  int error;
  *how = StartLauncher(start, &error);
  if (*how == Started::kYes) return 1;
  printf("%s", before);
  printf(kStartFailedFormat, error);
  return 0;
}

int Run() {
  // Nothing to update and nothing to start: a run in the wrong directory ends no launcher either.
  if (!StagedBuildWaiting(kStagedName, kLauncherExeName) && !FileExists(kLauncherExeName)) {
    return 0;
  }
  // A name another user put in a directory they can write (a shared, sticky one) is theirs: the
  // run ends nothing, moves nothing and starts nothing on its account.
  const char* const names[] = {kLauncherExeName, kStagedName};
  if (!InstallIsOurs(names, 2)) return 0;
  // The build in place, known before the launcher is ended: what the run starts again when a look
  // after the end fails. Nothing but this run changes the file under the name meanwhile (an
  // interrupted move being finished drops only the other names).
  FileId kept_id, installed;
  const FileId* kept = FileIdentity(kLauncherExeName, &kept_id) ? &kept_id : nullptr;
  const Stop stop = StopLauncher();
  const FileId* start = kept;
  const char* before = "";
  if (stop == Stop::kRefused || stop == Stop::kEndedPart) {
    printf(kTerminationFailedFormat, kLauncherExeName);
    if (stop == Stop::kRefused) return 1;
    // Part of it ended: nothing moves under what runs on, and the build in place is started again,
    // so that the launcher runs whole beside what would not end. Its failure has a line of its own.
    before = "\n";
  } else {
    FinishInterruptedMove(kStagedName, kLauncherExeName, kBackupName);
    if (kept == nullptr && FileIdentity(kLauncherExeName, &kept_id)) start = kept = &kept_id;
    if (StagedBuildWaiting(kStagedName, kLauncherExeName)) {
      start = ApplyStagedBuild(kept, &installed);
    } else if (stop != Stop::kEnded && !FileExists(kLauncherExeName)) {
      // Nothing to start. Once the run has ended the launcher, a look that found nothing (or could
      // not look) is no reason to start nothing: the start says why it cannot.
      return 0;
    }
    // A marker that cannot be made keeps no launcher from starting, and has no line of its own in
    // the output: the launcher finds the swap's result in the files. Only a marker made is synced.
    if (WriteMarker(kMarkerName)) SyncDirectory();
  }
  // Only what the run installed or kept: anything else under the name is not started. The start is
  // the last check of a build, and the one that cannot be fooled: a build the system will not run
  // (the one just installed, or one a run cut short left installed) is put back, and the previous
  // one started instead; not beside a launcher that runs on. Where either move fails, the refused
  // start's line is the last.
  FileId previous;
  for (;;) {
    Started how;
    const int status = StartOrSay(start, &how, before);
    if (how != Started::kRefused || stop == Stop::kEndedPart || start == &previous ||
        !FileIdentity(kBackupName, &previous) || !PutBack()) {
      return status;
    }
    start = &previous;
  }
}

}  // namespace

int UpdateRun() {
  HoldOffInterruptions();
  int status;
  if (RunInDetachedCopy(&status)) return status;
  // Another process that keeps the lock past the wait: nothing done, nothing started.
  return RunExclusively(Run, 0);
}
