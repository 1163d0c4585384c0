// What guards a whole run: its independence from the launcher that started it, the install
// directory's lock, the interruptions held off while files move, and the directory syncs that put
// the swap on disk in order. A guard that cannot engage lets the run go on as it would without it.
#pragma once

/// Holds off, for the rest of the process's life, what would end or stop the run from outside
/// while it moves files: the termination signals and those a terminal or a file-size limit sends
/// over the output (POSIX), or the console control events (Windows). The run then always finishes
/// its swap or puts the previous build back; the launcher it starts gets none of this.
void HoldOffInterruptions();

/// Frees the run from the end of the launcher that started it, before the run stops that launcher.
/// POSIX: nothing (a parent-death signal is dropped before main). Windows: in a job, or with a
/// console among its standard handles, starts this program once more outside the job and without
/// the console (relaying its lines to the console) and waits for it; true then, with that copy's
/// exit status in `status`, and the caller exits with it. False when this process is to do the run
/// itself.
bool RunInDetachedCopy(int* status);

/// False when ending the launcher would end this run too (Windows: a job this run could not leave,
/// whatever its limits read, or a kill-on-close job the copy was put back in).
bool RunOutlivesLauncher();

/// Runs `run` while holding the current directory's update lock, and returns what it returns. A
/// lock this process was handed by its caller is the run's own. A second updater in the same
/// directory waits for the lock, at most kLockWaitMs; when another process keeps it longer, `run`
/// is not run and the result is `if_busy`. Where no lock can be had, `run` runs unlocked.
int RunExclusively(int (*run)(), int if_busy);

/// How long a run waits for the lock before it gives up, touching nothing. A run takes
/// milliseconds.
constexpr int kLockWaitMs = 5000;

/// Makes the name changes made so far in the current directory durable. Best effort, silent.
void SyncDirectory();
