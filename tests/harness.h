// Black-box test harness: scratch directories, real runs of the updater, stand-in launchers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace harness {

/// What the tests run against, from the test binary's command line.
struct Target {
  std::string platform;              // "linux" or "wine"
  std::string updater;               // the updater binary
  std::string old_build, new_build;  // the two builds of the stand-in launcher
  std::string injector;              // the fault injector (syscall_fault), where a suite uses it
  std::string wine_arch;             // under Wine, the prefix's Windows: "win32" or "win64"
  std::string old64, new64;          // x64 builds of the stand-in, where they were built
  bool updater_x64 = false;          // under Wine, update.exe is the x86-64 build (PE32+)
  bool wine() const { return platform == "wine"; }
  /// The 32-bit update.exe on a 64-bit Windows: run through WoW64.
  bool wow64() const { return wine() && wine_arch == "win64" && !updater_x64; }
  /// "\n" as the updater writes it to a pipe: "\r\n" on Windows.
  std::string Newline() const { return wine() ? "\r\n" : "\n"; }
};
Target& TheTarget();

/// Parses --platform, --updater, --old, --new, --injector, --wine-arch, --old64 and --new64; true
/// when the first four are there.
bool ParseTarget(int argc, char** argv);

/// `path` as a program under Wine names it: on its Z: drive.
std::string WindowsPath(const std::string& path);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
void CopyFile(const std::string& from, const std::string& to, mode_t mode);
bool PathExists(const std::string& path);
/// Removes a tree, changing permissions where needed.
void RemoveTree(const std::string& path);

/// A fresh directory under the temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// One finished run of a program.
struct RunResult {
  std::string out, err;
  int exit_code = -1;      // when it exited
  int signal = 0;          // when a signal ended it
  bool timed_out = false;  // it ran past RunOptions::deadline_ms and was killed
};

struct RunOptions {
  std::vector<std::string> prefix;    // e.g. strace with its options, or setpriv
  std::vector<std::string> args;      // extra arguments after the program
  std::vector<std::string> env;       // NAME=value pairs added to the environment
  int leaked_fd = -1;                 // a descriptor handed to the program without close-on-exec
  int out_fd = -1;                    // standard output goes here instead of being collected
  int err_fd = -1;                    // standard error likewise
  int in_fd = -1;                     // standard input comes from here instead of /dev/null
  std::atomic<pid_t>* pid = nullptr;  // receives the program's pid once it is started
  // Receives, before `pid`, a pidfd of the program that outlives the run, for the caller to signal
  // it through and close: its pid may be reused as soon as the run has reaped it.
  std::atomic<int>* pidfd = nullptr;
  int deadline_ms = 120000;  // past this the program is killed, and the test fails
};

/// Runs `program` (under Wine when the target is) in `dir` and collects its output and status.
RunResult Run(const std::string& program, const std::string& dir, const RunOptions& opt = {});
/// Runs the target's updater in `dir`.
RunResult RunUpdater(const std::string& dir, const RunOptions& opt = {});

/// A stand-in launcher kept running as a child of the test, reaped by a thread of its own.
class Lingering {
 public:
  /// Starts `exe` in `dir` with `args` and waits until it reports it is up.
  /// `prefix` runs it through another program, e.g. setpriv.
  /// `in_fd` becomes its standard input (/dev/null when -1).
  Lingering(const std::string& dir, const std::string& exe, const std::vector<std::string>& args,
            const std::vector<std::string>& prefix = {}, int in_fd = -1);
  ~Lingering();  // kills it if still running
  Lingering(const Lingering&) = delete;
  Lingering& operator=(const Lingering&) = delete;
  pid_t pid() const { return pid_; }
  /// Ends it with SIGKILL and waits for its end.
  void Kill();
  bool ok() const { return pid_ > 0 && up_; }
  bool Exited() const { return done_; }
  /// Waits up to `ms` for it to end; true when it did.
  bool WaitExit(int ms);
  /// True when it was ended from outside: SIGKILL natively, exit code 0 under Wine.
  bool Terminated() const;
  /// Unix wait status once Exited().
  int status() const { return status_; }

 private:
  /// Sends `sig` through the pidfd taken before anything could reap it: once the waiter has
  /// reaped it, its pid may be another process's, or a thread's of this one.
  void Signal(int sig);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool up_ = false;
  std::atomic<bool> done_{false};
  int status_ = 0;
  std::thread waiter_;
};

/// From now on, a file holding exactly `bytes` is listed as `label`.
void NameContent(const std::string& label, const std::string& bytes);

/// Names in `dir` and what each holds: "old" or "new" (a stand-in build), "empty",
/// "text:CONTENT", "dir", "link:TARGET", a label given to its content with NameContent; natively
/// with "@MODE" after a regular file's kind when `modes` is set. "launcher.log" and "linger.log"
/// are left out.
std::map<std::string, std::string> Listing(const std::string& dir, bool modes = false);

/// The complete lines of `text`, without their newlines.
std::vector<std::string> Lines(const std::string& text);

/// Lines the stand-in launcher wrote on being started in `dir`, waiting up to `ms` for the first.
std::vector<std::string> WaitLauncherLog(const std::string& dir, int ms);

void SleepMs(int ms);

/// Sends `sig` through `pidfd` (from pidfd_open): never to a process that took the pid since.
/// False when it could not be sent (no pidfd, or the process is gone).
bool SignalThrough(int pidfd, int sig);

/// Waits until `done()` is true, checking every few milliseconds, for at most `ms`; true when it
/// came. Every wait of the tests is bounded: a run that stalls fails its test with a message
/// instead of holding the suite until CTest's timeout.
template <typename Done>
bool WaitUntil(int ms, Done done) {
  // By the clock: a `done` that takes time of its own (a /proc walk) does not stretch the bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    SleepMs(2);
  }
  return done();
}

}  // namespace harness
