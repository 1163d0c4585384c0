// Finding, stopping and starting the launcher process.
//
// Each call looks at the system afresh and keeps nothing between calls. Only StartLauncher writes
// any output, and only its own failure line.
#pragma once

/// True when a process whose executable file name is exactly kLauncherExeName (case included) is
/// running; false when none is, or when the process list cannot be read.
bool IsLauncherRunning();

/// Asks the first running launcher process to terminate, without waiting for it to end. True when
/// one was found, opened and the request was accepted; false when none was found, it could not be
/// opened, or the request failed.
bool TerminateLauncher();

/// Starts kLauncherExeName from the current directory as a new, independent process with no
/// arguments, and does not wait for it. False when the process could not be created, after printing
/// "CreateProcess failed (N).\n" with the platform's error code.
bool StartLauncher();
