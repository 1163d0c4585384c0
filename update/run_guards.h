// What guards a whole run: the install directory's lock, the interruptions held off while files
// move, and the directory syncs that put the swap on disk in order. A guard that cannot engage
// lets the run go on as it would without it.
#pragma once

/// Holds off, for the rest of the process's life, what would end the run from outside while it
/// moves files: the termination signals (POSIX) or the console control events (Windows). The run
/// then always finishes its swap or puts the previous build back; the launcher it starts gets none
/// of this.
void HoldOffInterruptions();

/// Runs `run` while holding the current directory's update lock, and returns what it returns. A
/// second updater in the same directory waits for the lock, then runs as usual; where no lock can
/// be had, `run` runs unlocked.
int RunExclusively(int (*run)());

/// Makes the name changes made so far in the current directory durable. Best effort, silent.
void SyncDirectory();
