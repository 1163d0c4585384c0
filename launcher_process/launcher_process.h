// Finding, ending, awaiting and starting this install's launcher process.
//
// Each call looks at the system afresh and keeps nothing between calls, and none writes output:
// the run prints what they report.
#pragma once

#include "common/file_id.h"
#include "ending.h"

/// True when this install's launcher is running: a process whose running executable is the file
/// the launcher's name here leads to (its name, or a symbolic link target's, in this directory or
/// that target's, compared by identity, not by spelling). False only when a complete look found
/// none: true too when the process list, a process or the install's directories could not be
/// looked at, or there was no memory for the look, since a look that was not made is no proof
/// that none runs. A look that fails for a passing reason is made again, within
/// kLauncherEndWaitMs.
bool IsLauncherRunning();

/// Ends every process of this install's launcher and waits for their end, at most
/// kLauncherEndWaitMs in all, as `ending::EndAll` rules: kAll when each one found was ended
/// (whether or not all ended within the wait), kNoneFound when none was found, kNone when one could
/// not be looked at, opened or ended before any was, kPart when some were ended and then one
/// refused or a later look failed.
ending::Ended TerminateLauncher();

/// What a start came to.
enum class Started {
  kYes,
  /// The system refused the build itself: it cannot run here (Linux: the exec failed, with
  /// ENOEXEC, EACCES, ENOENT for its interpreter, ELIBBAD and the like; Windows: CreateProcessA
  /// found no program it can run, ERROR_BAD_EXE_FORMAT and its kin).
  kRefused,
  /// Anything else: no file of the run's under the name, or no process could be created.
  kFailed,
};

/// Starts kLauncherExeName from the current directory as a new, independent process with no
/// arguments and none of the caller's pipes, in none of the caller's groups (Linux: a session of
/// its own; Windows: a process group of its own, out of reach of the caller's console's Ctrl+C and
/// Ctrl+Break), and does not wait for it, when it is the file `expected` names (what the run
/// installed or kept; null: nothing of the run's). A failure that passes (no memory or process
/// slot for now) is tried again within kLauncherEndWaitMs. Otherwise the platform's error code is
/// in `error`: the access-denied one for another file under the name.
Started StartLauncher(const FileId* expected, int* error);
