// What guards a whole run: the interruptions held off while files move, and the install
// directory's lock. A guard that cannot engage lets the run go on as it would without it.
#pragma once

/// Holds off, for the rest of the process's life, what would end or stop the run from outside
/// while it moves files: the termination signals and those a terminal or a file-size limit sends
/// over the output (Linux), or the console control events (Windows). The run then always finishes
/// its swap or puts the previous build back; the launcher it starts gets none of this.
void HoldOffInterruptions();

/// Runs `run` while holding the current directory's update lock, and returns what it returns. A
/// lock this process was handed by its caller is the run's own. A second updater in the same
/// directory waits for the lock, at most kLockWaitMs; when another process keeps it longer, `run`
/// is not run and the result is `if_busy`. Where no lock can be had, `run` runs unlocked.
int RunExclusively(int (*run)(), int if_busy);
