// Finding, stopping and starting the launcher process.
//
// Each call looks at the system afresh and keeps nothing between calls. Only StartLauncher writes
// any output, and only its own failure line.
#pragma once

/// True when this install's launcher is running: a process whose executable file name is exactly
/// kLauncherExeName (case included) and whose executable's directory is the current directory,
/// compared by identity, not by spelling. False when none is, or when the process list or the
/// directories cannot be read.
bool IsLauncherRunning();

/// Ends the first of this install's running launchers and waits for its end, at most 5 seconds.
/// True when one was found, opened and the request was accepted (whether or not it ended within
/// the wait); false when none was found, it could not be opened, or the request failed.
bool TerminateLauncher();

/// Starts kLauncherExeName from the current directory as a new, independent process with no
/// arguments, and does not wait for it. False when the process could not be created, after printing
/// "CreateProcess failed (N).\n" with the platform's error code.
bool StartLauncher();
