// One row of a black-box table and the code that runs it: the files and launchers before a run,
// and the output, exit status, files after and started build expected of it.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace cases {

using Files = std::map<std::string, std::string>;

constexpr char kExe[] = "Korvanix Launcher 2.0.exe";

enum class On { kBoth, kLinux, kWine };

struct Case {
  const char* name;
  On on = On::kBoth;
  const char* why_not_elsewhere = "";
  Files before;        // name -> "old", "new", "text:...", "empty", "dir", each "@MODE" optional
  int running = 0;     // launchers running from the executable in the directory
  int terminated = 0;  // how many of them the run ends (natively the first ones, by pid)
  bool other_case_running = false;     // a process named like the launcher but for letter case
  bool other_install_running = false;  // another directory's launcher, started before this one's
  int exits_after_ms = 0;              // the running launcher ends by itself after this long
  std::vector<std::string> inject;     // strace fault injections natively, win32_fault's under Wine
  bool windows_refusals = false;       // under Wine, win32_fault refuses what real Windows does
  bool job_without_breakaway = false;  // under Wine, in a kill-on-close job that cannot be left
  std::string hidden;                  // a file given the hidden attribute before the run (Wine)
  std::string held;                    // a file another process holds open during the run (Wine)
  std::string written;                 // a file another process holds open for writing
  std::vector<std::string> args;       // arguments to the updater
  std::vector<std::string> env;        // extra environment of the updater
  bool decoy_on_path = false;          // another launcher, the old build, first on PATH
  bool leak_fd = false;                // the updater's caller leaks it a descriptor
  std::string out;                     // standard output, "\n" as written by the program
  std::string out_wine = "-";          // where Wine's differs ("-": the same)
  int exit = 0;
  Files after;
  std::string started;                 // "old", "new", or "" for no start
  bool as_user = false;                // the run as an unprivileged user (the test must be root)
  std::string launcher_user;           // "nobody": the running launchers belong to that user
  bool readonly_dir = false;           // the directory is made read-only before the run
  bool full_volume = false;            // the directory is a volume of its own, filled (root only)
  bool hold_start = false;             // the started launcher waits until the updater has exited
  bool staged_moved_in_place = false;  // the staged file's inode becomes the executable's
};

inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

/// The files of a completed update: the new build in place, the old one as the backup, the marker.
inline const Files kSwapped = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}};

/// Lays the update scenario out at `dir` (the old build in place, the new one staged and, with
/// `older_backup`, an earlier backup) and starts a launcher from it that stays running.
std::unique_ptr<harness::Lingering> StartUpdateScenario(const harness::ScratchDir& dir,
                                                        bool older_backup);

/// Sets the row up in a scratch directory, runs the updater and checks everything it names.
void RunCase(const Case& c);

/// The line the stand-in launcher of build `build` writes when the updater started it: no
/// arguments and, natively, standard input, output and error only, with no signal blocked or
/// ignored (Wine shows neither).
std::string LauncherLine(const std::string& build);

/// Puts `layout` at `path`: "old", "new" (the stand-in builds), "old64", "new64" (their x64 builds
/// for Windows), "text:CONTENT", "empty", "dir",
/// "link:TARGET", "hardlink:NAME" (in the same directory, placed before), "sparse:BYTES", each but
/// the last three with an optional "@MODE"; or the new build as it may arrive, listed by that
/// name afterwards: "cut:BYTES", "cut:half-last-part", "cut:last-byte" (a download cut short: the
/// first BYTES, half-way through its last loaded part, one byte short of that part's end),
/// "foreign" (built for another machine), "appended" (data after its sections), "checksum" (a
/// stale PE checksum), "no-image-size" (a PE no loader maps), "signed" (Authenticode), or
/// "sparse-tail:BYTES" (grown with a hole to BYTES), or (Linux) "interp:PATH" (its program
/// interpreter renamed PATH, no longer than the one it has).
void Place(const std::string& path, const std::string& layout);

}  // namespace cases
