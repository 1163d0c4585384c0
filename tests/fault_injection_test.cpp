// Fault injection into the real updater: natively through syscall_fault, and into update.exe
// under Wine through win32_fault (its calls to KERNEL32.dll and msvcrt.dll). One update scenario
// (a running launcher, a previous build, a staged build and an older backup), natively on three
// file systems:
//
// - Errors and kills: every system call of a clean run fails, and the updater is killed as it
//   enters it; after each error, the calls of that faulted run's own path fail or are killed in
//   turn as well. The calls come from recorded traces, so the suite follows the code as it changes.
// - Signals: at every call of a run, each termination signal a terminal, a session or a service
//   manager sends.
// - Overlap: a run held at one of its calls while a second one runs.
//
// After every run: no build is lost, nothing is reported that did not happen, and one clean run
// completes the update.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "case_runner.h"
#include "harness.h"

namespace {

using cases::kExe;
using Faults = std::vector<std::string>;  // syscall_fault's CALL:N:ACTION

constexpr char kTerminationError[] = "Erro ao terminar o processo Korvanix Launcher 2.0.exe";

// The Windows error each Win32 call fails with, or the errno each runtime call does.
int Win32ErrorFor(const std::string& call) {
  static const std::map<std::string, int> errors = {
      {"CreateFileA", 32},              // ERROR_SHARING_VIOLATION
      {"MoveFileExA", 32},              // ERROR_SHARING_VIOLATION
      {"DeleteFileA", 32},              // ERROR_SHARING_VIOLATION
      {"GetFileAttributesA", 2},        // ERROR_FILE_NOT_FOUND
      {"GetFileAttributesExA", 2},      // ERROR_FILE_NOT_FOUND
      {"CreateToolhelp32Snapshot", 8},  // ERROR_NOT_ENOUGH_MEMORY
      {"VirtualAlloc", 8},              // ERROR_NOT_ENOUGH_MEMORY
      {"CreateProcessA", 8},            // ERROR_NOT_ENOUGH_MEMORY
      {"CreateProcessW", 8},            // ERROR_NOT_ENOUGH_MEMORY
      {"DuplicateHandle", 8},           // ERROR_NOT_ENOUGH_MEMORY
      {"InitializeProcThreadAttributeList", 8},
      {"Process32First", 18},  // ERROR_NO_MORE_FILES: an empty list, which cannot be
      // ERROR_NO_MORE_FILES from Process32Next is the list's end, no failure: injected, it would
      // only make the list shorter than the system's. A walk cut short says so otherwise.
      {"Process32Next", 6},        // ERROR_INVALID_HANDLE
      {"CloseHandle", 6},          // ERROR_INVALID_HANDLE
      {"WaitForSingleObject", 6},  // ERROR_INVALID_HANDLE
      {"WaitForMultipleObjects", 6},
      {"GetShortPathNameA", 2},          // ERROR_FILE_NOT_FOUND
      {"GetFinalPathNameByHandleW", 2},  // ERROR_FILE_NOT_FOUND
      {"WideCharToMultiByte", 122},      // ERROR_INSUFFICIENT_BUFFER
      {"WriteFile", 232},                // ERROR_NO_DATA: the pipe is being closed
      {"ReadFile", 33},                  // ERROR_LOCK_VIOLATION
      {"FlushFileBuffers", 1117},        // ERROR_IO_DEVICE
      {"GetProcAddress", 127},           // ERROR_PROC_NOT_FOUND
      {"GetModuleHandleA", 126},         // ERROR_MOD_NOT_FOUND
      {"printf", 28},                    // ENOSPC
      {"fflush", 28},                    // ENOSPC
      {"malloc", 12},                    // ENOMEM
      {"calloc", 12},                    // ENOMEM
      {"realloc", 12},                   // ENOMEM
  };
  const auto it = errors.find(call);
  return it == errors.end() ? 5 : it->second;  // ERROR_ACCESS_DENIED
}

// Calls that have no way to fail: they are only ended at.
bool CanFail(const std::string& call) {
  static const std::set<std::string> never = {"GetCurrentProcess",
                                              "GetLastError",
                                              "GetTickCount",
                                              "memcmp",
                                              "strcpy",
                                              "strlen",
                                              "GetCommandLineW",
                                              "GetNativeSystemInfo",
                                              "DeleteProcThreadAttributeList",
                                              "Sleep",
                                              "memmove",
                                              "strcmp",
                                              "free",
                                              "exit"};
  return !harness::TheTarget().wine() || never.count(call) == 0;
}

// The errno each call fails with; EIO where nothing more telling fits.
int ErrorFor(const std::string& call) {
  if (harness::TheTarget().wine()) return Win32ErrorFor(call);
  static const std::map<std::string, int> errors = {
      {"openat", EACCES},
      // A process's exe link the run may not read sends it to that process's stat line, which
      // the launcher shapes' tests prove (LauncherShapes.HiddenFromItsOwnUserIsNeverPassedOver).
      // Here every failed read of one is a look that could not be made, which ends the run
      // touching nothing: EACCES on each of the walk's links would make each a path of its own.
      {"readlinkat", EIO},
      {"newfstatat", EACCES},
      {"rename", EACCES},
      {"renameat2", EACCES},
      {"link", EPERM},
      {"unlink", EPERM},
      {"fchmod", EPERM},
      {"pidfd_open", EMFILE},
      {"pidfd_send_signal", EPERM},
      {"kill", EPERM},
      {"clone3", EAGAIN},
      {"clone", EAGAIN},
      {"mmap", ENOMEM},
      {"flock", ENOLCK},
      {"fsync", EIO},
      {"rt_sigprocmask", EINVAL},
  };
  const auto it = errors.find(call);
  return it == errors.end() ? EIO : it->second;
}

std::string FaultAt(const std::string& call, int when, const std::string& action) {
  return call + ":" + std::to_string(when) + ":" + action;
}

// A file system, as the faults it answers every time.
struct FileSystem {
  const char* name;
  Faults base;
  bool job = false;  // update.exe started in a job that kills on close, as Node starts it
};

const FileSystem kFileSystems[] = {
    {"RenameNoReplace", {}},
    // The replacing move links, then unlinks.
    {"NoRenameNoReplace", {"renameat2:0:error=22"}},
    // Neither: the replacing move looks, then renames (EINVAL, then EPERM).
    {"NoRenameNoReplaceNoLinks", {"renameat2:0:error=22", "link:0:error=1"}},
    // update.exe under Wine, and started in a job, which it leaves through a copy of itself.
    {"Win32", {}},
    {"Win32InAJob", {}, true},
};

bool OnThisTarget(const FileSystem& fs) {
  return harness::TheTarget().wine() == (std::string(fs.name).rfind("Win32", 0) == 0);
}

harness::RunOptions Injected(const Faults& faults, const std::string& trace = "") {
  harness::RunOptions opt;
  opt.prefix = {harness::TheTarget().injector};
  if (!trace.empty()) opt.prefix.push_back("--trace=" + trace);
  for (const auto& fault : faults) opt.prefix.push_back("--fault=" + fault);
  opt.prefix.push_back("--");
  return opt;
}

// Runs the updater in `dir` through the target's injector with `faults`, its calls traced to
// `trace` where one is named.
harness::RunResult RunInjected(const std::string& dir, const Faults& faults,
                               const std::string& trace = "", bool job = false) {
  const auto& t = harness::TheTarget();
  if (!t.wine()) return harness::RunUpdater(dir, Injected(faults, trace));
  harness::RunOptions opt;
  if (job) opt.args.push_back("--job");
  if (!trace.empty()) opt.args.push_back("--trace=" + harness::WindowsPath(trace));
  for (const auto& fault : faults) opt.args.push_back("--fault=" + fault);
  opt.args.push_back("--");
  opt.args.push_back(harness::WindowsPath(t.updater));
  return harness::Run(t.injector, dir, opt);
}

Faults Plus(Faults a, const Faults& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The calls a run of the scenario makes with `faults`, in order.
std::vector<std::string> Trace(const Faults& faults, bool job = false) {
  harness::ScratchDir dir;
  auto launcher = cases::StartUpdateScenario(dir, true);
  const std::string trace = dir.path() + ".trace";
  RunInjected(dir.path(), faults, trace, job);
  std::vector<std::string> calls;
  // win32_fault also notes what file calls did ("=...") and what it leaves alone ("UNHOOKED"):
  // a call update.exe imports and the injector does not know would never be faulted.
  for (const auto& line : harness::Lines(harness::ReadFile(trace))) {
    if (line.rfind("UNHOOKED ", 0) == 0) {
      ADD_FAILURE() << "update.exe imports " << line.substr(9)
                    << ", which win32_fault does not hook: its failures go untried";
    } else if (line.rfind("=", 0) != 0) {
      calls.push_back(line);
    }
  }
  unlink(trace.c_str());
  return calls;
}

struct Point {
  std::string call;
  int when;      // its occurrence, from 1
  size_t index;  // its place in the trace
};

// Of each stretch of the same call in calls[from...] (a walk over /proc is one), the first two
// and last two occurrences, numbered from the start of the run. Not faulted: the exit, and brk,
// which the kernel never fails with an error (it returns the unchanged break), so an injected
// errno is no fault that can happen; nor what the file system answers every time.
// Under Wine, where a walk over the process list alternates two calls, of each call in
// calls[from...] its first two and last two occurrences.
// On the 64-bit host only the calls whose behaviour WoW64 changes are faulted: processes, jobs,
// image and module paths. Every other call reaches the same code on both hosts, and the 32-bit
// host faults them all.
bool FaultedOnThisHost(const std::string& call) {
  static const std::set<std::string> kWow64 = {"CreateToolhelp32Snapshot",
                                               "Process32First",
                                               "Process32Next",
                                               "OpenProcess",
                                               "QueryFullProcessImageNameW",
                                               "TerminateProcess",
                                               "WaitForSingleObject",
                                               "GetExitCodeProcess",
                                               "CreateProcessA",
                                               "IsProcessInJob",
                                               "GetModuleFileNameW",
                                               "GetNativeSystemInfo",
                                               "CreateProcessW",
                                               "DuplicateHandle",
                                               "InitializeProcThreadAttributeList",
                                               "UpdateProcThreadAttribute"};
  return harness::TheTarget().wine_arch != "win64" || kWow64.count(call) != 0;
}

std::vector<Point> FaultPoints(const std::vector<std::string>& calls, size_t from,
                               const Faults& base) {
  std::set<std::string> skip = {"exit_group", "exit", "brk"};
  for (const auto& fault : base) skip.insert(fault.substr(0, fault.find(':')));
  std::map<std::string, int> seen;
  std::vector<Point> points;
  if (harness::TheTarget().wine()) {
    std::map<std::string, std::vector<size_t>> at;  // call -> its indexes from `from` on
    for (size_t i = 0; i < calls.size(); ++i) at[calls[i]].push_back(i);
    for (const auto& [call, indexes] : at) {
      if (skip.count(call) || !FaultedOnThisHost(call)) continue;
      const size_t first = std::lower_bound(indexes.begin(), indexes.end(), from) - indexes.begin();
      for (size_t n = first; n < indexes.size(); ++n) {
        if (n - first < 2 || n + 2 >= indexes.size()) {
          points.push_back({call, static_cast<int>(n + 1), indexes[n]});
        }
      }
    }
    std::sort(points.begin(), points.end(),
              [](const Point& a, const Point& b) { return a.index < b.index; });
    return points;
  }
  for (size_t i = 0; i < calls.size();) {
    size_t end = i;
    while (end < calls.size() && calls[end] == calls[i]) ++end;
    const int first = seen[calls[i]] + 1;
    seen[calls[i]] += static_cast<int>(end - i);
    for (size_t k = i; k < end; ++k) {
      if (k < from || skip.count(calls[k])) continue;
      if (k < i + 2 || k + 2 >= end) points.push_back({calls[k], first + int(k - i), k});
    }
    i = end;
  }
  return points;
}

// Where each build is after a run: "old" and "new" must each still be under one of the names.
struct After {
  explicit After(const std::string& dir) : files(harness::Listing(dir)) {}
  std::string Of(const std::string& name) const {
    const auto it = files.find(name);
    return it == files.end() ? "absent" : it->second;
  }
  bool Holds(const std::string& build) const {
    return Of(kExe) == build || Of("Launcher.bk") == build || Of("Launcher.bin") == build;
  }
  std::map<std::string, std::string> files;
};

// What a clean run after a faulted one starts from, where the faulted run started no process: each
// name's content and mode, which names share one file, and whether the scenario's launcher runs.
std::string StateOf(const std::string& dir, bool launcher_running) {
  std::string state = launcher_running ? "launcher running" : "launcher ended";
  std::map<ino_t, std::string> first_name;
  for (const auto& [name, kind] : harness::Listing(dir, true)) {
    struct stat st;
    std::string shared;
    if (lstat((dir + "/" + name).c_str(), &st) == 0) {
      const auto [it, fresh] = first_name.emplace(st.st_ino, name);
      if (!fresh) shared = " = " + it->second;
    }
    state += "\n" + name + " " + kind + shared;
  }
  return state;
}

// The states a clean run has completed the update from, in one campaign. Most faulted runs end
// before they change anything but the launcher, and a clean run from a state already completed
// from would repeat that run: it is run once per state.
struct CleanRuns {
  std::set<std::string> completed_from;
  int skipped = 0;
};

// Runs the scenario once with `faults` (on top of the file system's) and returns what went wrong.
// `killed`: one of them kills the run. Without `clean_runs`, the clean run after it always runs.
std::vector<std::string> RunFaulted(const FileSystem& fs, const Faults& faults, bool killed,
                                    CleanRuns* clean_runs = nullptr) {
  std::vector<std::string> violations;
  harness::ScratchDir dir;
  auto launcher = cases::StartUpdateScenario(dir, true);
  const auto before = harness::Listing(dir.path());
  const bool wine = harness::TheTarget().wine();
  // A launcher the run started may report after the run has ended (under Wine, or on a loaded
  // machine): the trace tells whether the run started one, for the clean run to wait for it.
  const std::string trace = dir.path() + ".trace";
  const auto run = RunInjected(dir.path(), Plus(fs.base, faults), trace, fs.job);
  const auto calls = harness::Lines(harness::ReadFile(trace));
  unlink(trace.c_str());
  auto started = [&](const std::string& spawn) {
    const auto at = std::find(calls.begin(), calls.end(), spawn);
    bool returned = at != calls.end() && at + 1 != calls.end();  // entered, and returned
    for (const auto& f : faults) returned &= f.rfind(spawn + ":", 0) != 0;
    return returned;
  };
  const bool started_one = started("CreateProcessA") || started("clone3") || started("clone");
  // The copy outside a job may run on after a faulted run in a job has ended.
  const bool started_copy = started("CreateProcessW");
  auto violation = [&](const std::string& what) { violations.push_back(what); };
  int errors = 0;
  bool lost_output = false;
  for (const auto& f : faults) {
    errors += f.find(":error=") != std::string::npos ? 1 : 0;
    lost_output |=
        f.rfind("write:", 0) == 0 || f.rfind("printf:", 0) == 0 || f.rfind("fflush:", 0) == 0;
  }

  const After after(dir.path());
  if (!after.Holds("old")) violation("the previous build is gone");
  if (!after.Holds("new")) violation("the staged build is gone");
  // A crash under Wine: an exception's status (0xC0000005 as 5, and so on) and Wine's report.
  if (wine && (run.err.find("nhandled") != std::string::npos ||
               (run.exit_code != 0 && run.exit_code != 1 && run.exit_code != 137))) {
    violation("crashed: exit " + std::to_string(run.exit_code) + ", " + run.err.substr(0, 200));
  } else if (wine && !run.err.empty()) {
    violation("wrote to standard error: " + run.err.substr(0, 200));
  }
  if (!killed) {
    if (run.signal != 0) violation("crashed with signal " + std::to_string(run.signal));
    // One failed call: the run finishes its swap or puts the previous build back. When the
    // restore itself fails too, the next run completes the update (checked below).
    if (errors == 1 && after.Of(kExe) != "old" && after.Of(kExe) != "new") {
      violation("no launcher executable in place: " + after.Of(kExe));
    }
  }
  // A failed write loses a line, and the lines after it move up: the lines are then not compared.
  auto lines = harness::Lines(run.out);
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  if (run.out != kTerminationError && !lost_output) {
    if (lines.size() >= 1 && lines[0] == "0" && after.Of("Launcher.bk") == "text:older") {
      violation("0 printed for a backup move that did not happen");
    }
    if (lines.size() >= 1 && lines[0] == "-1" && after.Of("Launcher.bk") != "text:older") {
      violation("-1 printed for a backup move that happened");
    }
    if (lines.size() >= 2 && lines[1] == "0" && after.Of(kExe) != "new") {
      violation("0 printed for a replacing move that did not happen");
    }
    if (lines.size() >= 2 && lines[1] == "-1" && after.Of("Launcher.bin") != "new") {
      violation("-1 printed for a replacing move that happened");
    }
  }
  // A look at the processes that failed is no proof that none of the launcher runs: a reported
  // swap means the old build was ended first.
  if (lines.size() >= 2 && lines[0] == "0" && lines[1] == "0" && !launcher->WaitExit(2000)) {
    violation("the swap was made while the old build still runs");
  }
  // Status 1 means a launcher was started, or the running one could not be ended: then nothing
  // was touched, whether or not the message got out.
  const bool termination_failed =
      run.out == kTerminationError || (lost_output && !launcher->Exited() && after.files == before);
  if (run.exit_code == 1 && !termination_failed &&
      harness::WaitLauncherLog(dir.path(), 5000).empty()) {
    violation("exit status 1 without a launcher started");
  }

  // One clean run on the same file system completes what the faulted one began or left.
  // A launcher the faulted run started finishes its report first.
  const bool settled = clean_runs != nullptr && !started_one && !started_copy;
  const std::string state = settled ? StateOf(dir.path(), !launcher->Exited()) : std::string();
  if (settled && clean_runs->completed_from.count(state) != 0) {
    ++clean_runs->skipped;
    return violations;
  }
  if (started_one) harness::WaitLauncherLog(dir.path(), 5000);
  harness::SleepMs(5);  // and exits: the clean run must not find it still running
  unlink((dir / "launcher.log").c_str());
  const size_t clean_failed = violations.size();
  const auto again = RunInjected(dir.path(), fs.base, "", fs.job);
  const auto log = harness::WaitLauncherLog(dir.path(), 5000);
  const After done(dir.path());
  if (again.exit_code != 1 || done.Of(kExe) != "new" || log.empty() ||
      log.back().rfind("build=new", 0) != 0) {
    violation("a clean run afterwards did not complete the update: exit " +
              std::to_string(again.exit_code) + ", executable " + done.Of(kExe) + ", started " +
              (log.empty() ? "nothing" : log.back()) +
              (again.err.empty() ? "" : ", said: " + again.err));
  }
  if (!done.Holds("old")) violation("the previous build is gone after the clean run");
  if (settled && clean_failed == violations.size()) clean_runs->completed_from.insert(state);
  return violations;
}

class FaultInjection : public ::testing::TestWithParam<FileSystem> {};

TEST_P(FaultInjection, NoRunLosesABuildOrMisreports) {
  const FileSystem& fs = GetParam();
  if (!OnThisTarget(fs)) GTEST_SKIP() << "another target's";
  const auto clean = Trace(fs.base, fs.job);
  // The search for the launcher and its end make the same calls whatever the file system: the
  // first native campaign faults them, the others start at the first signal sent to the launcher,
  // where what the file system answers begins to matter.
  size_t from = 0;
  if (!harness::TheTarget().wine() && !fs.base.empty()) {
    const auto signal = std::find(clean.begin(), clean.end(), "pidfd_send_signal");
    if (signal != clean.end()) from = static_cast<size_t>(signal - clean.begin());
  }
  auto firsts = FaultPoints(clean, from, fs.base);
  if (fs.job) {
    // The run in a job: its own calls up to starting the copy outside it, which then does the run
    // (unfaulted: the copy is a process of its own). Faulted once each; the run after an error
    // is the one the other scenario faults.
    const auto copy = std::find(clean.begin(), clean.end(), "CreateProcessW");
    ASSERT_NE(copy, clean.end()) << "update.exe did not leave the job";
    const size_t last = static_cast<size_t>(copy - clean.begin());
    firsts.erase(std::remove_if(firsts.begin(), firsts.end(),
                                [&](const Point& p) { return p.index > last; }),
                 firsts.end());
  }
  ASSERT_FALSE(firsts.empty());
  int runs = 0, second_order = 0;
  std::vector<std::string> violations;
  CleanRuns clean_runs;
  auto run = [&](const Faults& faults, bool killed) {
    ++runs;
    for (const auto& v : RunFaulted(fs, faults, killed, &clean_runs)) {
      std::string where;
      for (const auto& f : faults) where += (where.empty() ? "" : " then ") + f;
      violations.push_back(where + ": " + v);
    }
  };
  // FAULT_SHARD=I/N: this process takes every Nth first fault, from the Ith.
  size_t shard = 0, shards = 1;
  if (const char* setting = std::getenv("FAULT_SHARD")) {
    std::sscanf(setting, "%zu/%zu", &shard, &shards);
  }
  // The later faults already run on each path. A fault after an error that led the run down a
  // path an earlier error did, call for call, meets what it met after the earlier one: an error
  // changes nothing but its own call's result. So each such fault runs once per path. On the
  // clean run's path, the faults are the first faults themselves (run by every shard together).
  std::map<std::vector<std::string>, std::set<std::pair<std::string, int>>> faulted;
  for (const Point& q : firsts) faulted[clean].insert({q.call, q.when});
  int same_path = 0;
  for (size_t k = 0; k < firsts.size(); ++k) {
    if (k % shards != shard) continue;
    const Point& p = firsts[k];
    run({FaultAt(p.call, p.when, "kill")}, true);
    if (!CanFail(p.call)) continue;
    const std::string error = FaultAt(p.call, p.when, "error=" + std::to_string(ErrorFor(p.call)));
    run({error}, false);
    // The path this error leads the run down, and each of its later calls faulted in turn.
    if (fs.job) continue;
    const auto path = Trace(Plus(fs.base, {error}));
    auto& done = faulted[path];
    for (const Point& q : FaultPoints(path, p.index + 1, fs.base)) {
      if (!done.insert({q.call, q.when}).second) {
        ++same_path;
        continue;
      }
      ++second_order;
      run({error, FaultAt(q.call, q.when, "kill")}, true);
      if (!CanFail(q.call)) continue;
      ++second_order;
      run({error, FaultAt(q.call, q.when, "error=" + std::to_string(ErrorFor(q.call)))}, false);
    }
  }
  std::printf(
      "%s: %zu calls enumerated, %d runs (%d after an earlier error; %d faults already run on "
      "the same path; %d clean runs from a state already completed from), %zu violations\n",
      fs.name, firsts.size(), runs, second_order, same_path, clean_runs.skipped, violations.size());
  for (const auto& v : violations) ADD_FAILURE() << v;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, FaultInjection, ::testing::ValuesIn(kFileSystems),
                         [](const auto& info) { return std::string(info.param.name); });

// The runtime's start-up code allocated before main, and update.exe crashed when one of those
// allocations failed. Every allocation failing now changes nothing: the update completes.
TEST(StartUp, FailingAllocationsNeverCrash) {
  if (!harness::TheTarget().wine()) GTEST_SKIP() << "update.exe's start-up";
  const auto violations = RunFaulted(
      kFileSystems[3], {"malloc:0:error=12", "calloc:0:error=12", "realloc:0:error=12"}, false);
  for (const auto& v : violations) ADD_FAILURE() << v;
}

// A terminal's Ctrl+C, a closed session, a service manager stopping the group, a reader gone:
// wherever the signal falls, the run has either touched nothing or completed its swap.
TEST(Signals, NeverCutTheSwap) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "signals and holds are syscall_fault's";
  const auto clean = Trace({});
  std::map<std::string, int> seen;
  int runs = 0, before_any_file = 0;
  std::vector<std::string> violations;
  for (const std::string& call : clean) {
    const int when = ++seen[call];
    if (call == "exit_group") continue;
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXFSZ}) {
      ++runs;
      const std::string fault = FaultAt(call, when, "signal=" + std::to_string(sig));
      harness::ScratchDir dir;
      auto launcher = cases::StartUpdateScenario(dir, true);
      const auto before = harness::Listing(dir.path());
      const auto run = harness::RunUpdater(dir.path(), Injected({fault}));
      const auto after = harness::Listing(dir.path());
      if (run.signal != 0) {
        ++before_any_file;
        if (run.signal != sig) violations.push_back(fault + ": ended by another signal");
        if (after != before) violations.push_back(fault + ": cut after touching a file");
        if (launcher->Exited()) violations.push_back(fault + ": cut after stopping the launcher");
        continue;
      }
      const auto log = harness::WaitLauncherLog(dir.path(), 5000);
      if (run.exit_code != 1 || run.out != "0\n0\n" || after != cases::kSwapped ||
          log != std::vector<std::string>{cases::LauncherLine("new")}) {
        violations.push_back(fault + ": the swap did not complete as usual: exit " +
                             std::to_string(run.exit_code) + ", started " +
                             (log.empty() ? "nothing" : log.back()));
      }
    }
  }
  std::printf("signals: %d runs, %d ended before touching anything, %zu violations\n", runs,
              before_any_file, violations.size());
  for (const auto& v : violations) ADD_FAILURE() << v;
}

// A second run started while the first is at any of its calls waits for it, then runs as usual:
// it finds the launcher the first one started, stops it and starts it again.
TEST(Overlap, SecondRunWaitsForTheFirst) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "signals and holds are syscall_fault's";
  const auto clean = Trace({});
  std::vector<std::string> violations;
  int runs = 0;
  std::set<std::string> held_at;
  std::map<std::string, int> seen;
  for (const std::string& call : clean) {
    const int when = ++seen[call];
    // Each call's first and second occurrence: the backup move and the restore, the two result
    // lines, the syncs before and after the moves.
    if (call == "exit_group" || when > 2) continue;
    ++runs;
    harness::ScratchDir dir;
    auto launcher = cases::StartUpdateScenario(dir, true);
    const std::string release = dir.path() + ".go";
    const std::string hold = FaultAt(call, when, "hold=" + release);
    harness::RunResult first, second;
    std::atomic<bool> first_done{false};
    std::thread a([&] {
      first = harness::RunUpdater(dir.path(), Injected({hold}));
      first_done = true;
    });
    EXPECT_TRUE(harness::WaitUntil(
        30000, [&] { return harness::PathExists(release + ".held") || first_done; }))
        << "the run never reached " << call << " #" << when;
    // A call the clean run made only for what else ran then (a look at the stat line of a
    // process that was ending): this run never made it, and held nothing.
    if (!harness::PathExists(release + ".held")) {
      a.join();
      --runs;
      continue;
    }
    std::thread b([&] { second = harness::RunUpdater(dir.path()); });
    harness::SleepMs(30);  // the second run's chance to go wrong, were it not waiting
    harness::WriteFile(release, "");
    a.join();
    b.join();
    unlink(release.c_str());
    unlink((release + ".held").c_str());
    harness::SleepMs(5);  // the launcher started exits once it has reported
    const After after(dir.path());
    const auto log = harness::WaitLauncherLog(dir.path(), 5000);
    if (after.files != cases::kSwapped || first.exit_code != 1 || second.exit_code != 1 ||
        first.out + second.out != "0\n0\n" || log.empty()) {
      violations.push_back(hold + ": executable " + after.Of(kExe) + ", backup " +
                           after.Of("Launcher.bk") + ", outputs '" + first.out + "' and '" +
                           second.out + "'");
    }
    for (const auto& line : log) {
      if (line.rfind("build=new", 0) != 0) violations.push_back(hold + ": started " + line);
    }
  }
  std::printf("overlap: %d runs held while a second one ran, %zu violations\n", runs,
              violations.size());
  for (const auto& v : violations) ADD_FAILURE() << v;
}

// The interleaving that lost the previous build: the second run finds the staged build while the
// first is between its moves, and reaches its own backup move once the first has installed it.
TEST(Overlap, SecondRunNeverBacksUpTheFirstOnesNewBuild) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "signals and holds are syscall_fault's";
  harness::ScratchDir dir;
  auto launcher = cases::StartUpdateScenario(dir, true);
  const std::string go_a = dir.path() + ".a", go_b = dir.path() + ".b";
  harness::RunResult first, second;
  // The first run is held at its replacing move, between the moves.
  std::thread a(
      [&] { first = harness::RunUpdater(dir.path(), Injected({"renameat2:1:hold=" + go_a})); });
  EXPECT_TRUE(harness::WaitUntil(30000, [&] { return harness::PathExists(go_a + ".held"); }))
      << "the first run never reached its replacing move";
  // The second is held at its backup move, if it gets that far while the first is held.
  std::thread b(
      [&] { second = harness::RunUpdater(dir.path(), Injected({"rename:1:hold=" + go_b})); });
  harness::WaitUntil(200, [&] { return harness::PathExists(go_b + ".held"); });
  harness::WriteFile(go_a, "");
  a.join();
  harness::WriteFile(go_b, "");
  b.join();
  for (const auto& f : {go_a, go_b, go_a + ".held", go_b + ".held"}) unlink(f.c_str());
  const After after(dir.path());
  EXPECT_EQ(after.Of(kExe), "new");
  EXPECT_EQ(after.Of("Launcher.bk"), "old") << "the previous build is gone";
  EXPECT_EQ(first.out + second.out, "0\n0\n");
}

// The updater's output is a pipe that the launcher it terminates holds the reading end of: once
// that launcher has gone, every result line meets a closed pipe. The lines are lost, the update is
// not. The run is held at its first line until the launcher has really ended.
TEST(ClosedOutput, HeldByTheLauncherTheRunEnds) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "signals and holds are syscall_fault's";
  harness::ScratchDir dir;
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  harness::Lingering launcher(dir.path(), dir / kExe, {"--linger"}, {}, out[0]);
  ASSERT_TRUE(launcher.ok());
  close(out[0]);
  const std::string go = dir.path() + ".go";
  auto opt = Injected({"write:1:hold=" + go});
  opt.out_fd = out[1];
  harness::RunResult run;
  std::thread updater([&] { run = harness::RunUpdater(dir.path(), opt); });
  EXPECT_TRUE(harness::WaitUntil(30000, [&] { return harness::PathExists(go + ".held"); }))
      << "the run never reached its first write";
  EXPECT_TRUE(launcher.WaitExit(10000));
  harness::WriteFile(go, "");
  updater.join();
  close(out[1]);
  unlink(go.c_str());
  unlink((go + ".held").c_str());
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(harness::Listing(dir.path()), cases::kSwapped);
  const auto log = harness::WaitLauncherLog(dir.path(), 5000);
  EXPECT_EQ(log, std::vector<std::string>{cases::LauncherLine("new")});
}

}  // namespace
