// The updater's contract with its launcher and its callers, exactly as it stands: the names of its
// files and of its lock, its messages, and its two waits. The run prints; the services report.
#pragma once

/// The launcher's executable, a name relative to the current directory. On Windows it is also the
/// process image name the process services look for; on Linux, the last component of
/// /proc/PID/exe.
inline constexpr char kLauncherExeName[] = "Korvanix Launcher 2.0.exe";
/// The staged build: a non-empty file under this name means "update".
inline constexpr char kStagedName[] = "Launcher.bin";
/// The previous executable, kept after an update.
inline constexpr char kBackupName[] = "Launcher.bk";
/// The completion marker, left empty before the launcher is started.
inline constexpr char kMarkerName[] = "done";

/// The start of the name of a directory's update lock on Windows, a named mutex: the directory's
/// volume serial number, a hyphen and its 64-bit file index follow, in lower-case hex (8, then 16
/// digits). Linux locks the directory itself.
inline constexpr wchar_t kUpdateLockPrefix[] = L"Global\\Korvanix Launcher 2.0 update ";

/// Printed, with no newline, when a launcher process could not be ended; %s is kLauncherExeName.
inline constexpr char kTerminationFailedFormat[] = "Erro ao terminar o processo %s";
/// Printed when the launcher could not be started; %d is the platform's error code.
inline constexpr char kStartFailedFormat[] = "CreateProcess failed (%d).\n";
/// A move's result line: 0 done, -1 failed.
inline constexpr char kMoveResultFormat[] = "%d\n";

/// How long a run waits for another run's lock before it gives up, touching nothing. A run takes
/// milliseconds.
inline constexpr int kLockWaitMs = 5000;
/// How long a run waits for the end of the launcher it ended, all its processes together. A
/// process's end takes time (about 80 ms for 1 GiB resident); a launcher that checks at its start
/// for a running instance would otherwise find the old one still there, and the swap would meet
/// files it still holds.
inline constexpr int kLauncherEndWaitMs = 5000;
