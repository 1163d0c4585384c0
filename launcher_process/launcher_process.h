// Finding, ending, awaiting and starting this install's launcher process.
//
// Each call looks at the system afresh and keeps nothing between calls, and none writes output:
// the run prints what they report.
#pragma once

#include "common/file_id.h"

/// True when this install's launcher is running: a process whose running executable is the file
/// the launcher's name here leads to (its name, or a symbolic link target's, in this directory or
/// that target's, compared by identity, not by spelling). False only when a complete look found
/// none: true too when the process list, a process or the install's directories could not be
/// looked at, or there was no memory for the look, since a look that was not made is no proof
/// that none runs.
bool IsLauncherRunning();

/// Ends every process of this install's launcher, all of a batch or none of it, and waits for
/// their end, at most kLauncherEndWaitMs in all. True when one was found and every request was
/// accepted (whether or not all ended within the wait); false when none was found, or one could
/// not be opened or ended.
bool TerminateLauncher();

/// Starts kLauncherExeName from the current directory as a new, independent process with no
/// arguments and none of the caller's pipes, and does not wait for it, when it is the file
/// `expected` names (what the run installed or kept; null: nothing of the run's). False when the
/// process could not be created, with the platform's error code in `error`: the access-denied one
/// for another file under the name.
bool StartLauncher(const FileId* expected, int* error);
