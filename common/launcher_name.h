// The launcher's executable file name, shared by the run and the process services.
#pragma once

// A relative name, resolved against the current directory. On Windows it is also the process image
// name the process services look for; on Linux, the last component of /proc/PID/exe.
inline constexpr char kLauncherExeName[] = "Korvanix Launcher 2.0.exe";
