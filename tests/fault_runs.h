// What the fault suites share: the injector's faults, the file systems they stand for, a run of
// the update scenario with faults and what it must never do, and the calls a run makes. Natively
// the injector is syscall_fault, under Wine win32_fault (update.exe's calls to KERNEL32.dll and
// msvcrt.dll).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "case_runner.h"
#include "harness.h"

namespace fault_runs {

using cases::kExe;
using Faults = std::vector<std::string>;  // the injector's CALL:N:ACTION

inline constexpr char kTerminationError[] = "Erro ao terminar o processo Korvanix Launcher 2.0.exe";

inline std::string FaultAt(const std::string& call, int when, const std::string& action) {
  return call + ":" + std::to_string(when) + ":" + action;
}

// A file system, as the faults it answers every time.
struct FileSystem {
  const char* name;
  Faults base;
  bool job = false;  // update.exe started in a job that kills on close, as Node starts it
};

inline const FileSystem kFileSystems[] = {
    {"RenameNoReplace", {}},
    // The replacing move links, then unlinks.
    {"NoRenameNoReplace", {"renameat2:0:error=22"}},
    // Neither: the replacing move looks, then renames (EINVAL, then EPERM).
    {"NoRenameNoReplaceNoLinks", {"renameat2:0:error=22", "link:0:error=1"}},
    // update.exe under Wine, and started in a job, which it leaves through a copy of itself.
    {"Win32", {}},
    {"Win32InAJob", {}, true},
};

inline bool OnThisTarget(const FileSystem& fs) {
  return harness::TheTarget().wine() == (std::string(fs.name).rfind("Win32", 0) == 0);
}

inline harness::RunOptions Injected(const Faults& faults, const std::string& trace = "") {
  harness::RunOptions opt;
  opt.prefix = {harness::TheTarget().injector};
  if (!trace.empty()) opt.prefix.push_back("--trace=" + trace);
  for (const auto& fault : faults) opt.prefix.push_back("--fault=" + fault);
  opt.prefix.push_back("--");
  return opt;
}

// Runs the updater in `dir` through the target's injector with `faults`, its calls traced to
// `trace` where one is named.
inline harness::RunResult RunInjected(const std::string& dir, const Faults& faults,
                                      const std::string& trace = "", bool job = false) {
  const auto& t = harness::TheTarget();
  if (!t.wine()) return harness::RunUpdater(dir, Injected(faults, trace));
  harness::RunOptions opt;
  if (job) opt.args.push_back("--job");
  if (!trace.empty()) opt.args.push_back("--trace=" + harness::WindowsPath(trace));
  for (const auto& fault : faults) opt.args.push_back("--fault=" + fault);
  opt.args.push_back("--");
  opt.args.push_back(harness::WindowsPath(t.updater));
  // Now and then Wine fails to start a program at all (seen with the 64-bit loader on a loaded
  // machine, about once in a few thousand starts: CreateProcess gives 1359 or 193, or wine says
  // "failed to start"). update.exe has not run a single instruction then, so the run is made
  // again, at most twice more; a program that ran keeps whatever it did.
  for (int attempt = 1;; ++attempt) {
    auto run = harness::Run(t.injector, dir, opt);
    const bool never_started =
        run.exit_code == 120 && (run.err.rfind("win32_fault: CreateProcess failed", 0) == 0 ||
                                 run.err.rfind("win32_fault: loading the DLL failed", 0) == 0 ||
                                 run.err.find("wine: failed to start") != std::string::npos);
    if (!never_started || attempt == 3) return run;
    if (!trace.empty()) unlink(trace.c_str());
  }
}

inline Faults Plus(Faults a, const Faults& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The calls a run of the scenario makes with `faults`, in order.
inline std::vector<std::string> Trace(const Faults& faults, bool job = false) {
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
inline std::string StateOf(const std::string& dir, bool launcher_running) {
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

// One round of RunFaulted. `unstarted` is set where a run under Wine reported a launcher started
// (status 1) and none came up, or the clean run could not look at a launcher still starting.
inline std::vector<std::string> RunFaultedOnce(const FileSystem& fs, const Faults& faults,
                                               bool killed, CleanRuns* clean_runs,
                                               bool* unstarted) {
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
    *unstarted |= wine;
    violation("exit status 1 without a launcher started: " + run.out);
  }
  // What the run ended, it brings back: a run that ended the launcher and was not killed leaves a
  // launcher started, or says why none could start.
  if (!killed && !lost_output && launcher->Exited() &&
      run.out.find("CreateProcess failed") == std::string::npos &&
      harness::WaitLauncherLog(dir.path(), 5000).empty()) {
    violation("the launcher was ended and none started, with no word of it: " + run.out);
  }

  // One clean run on the same file system completes what the faulted one began or left.
  // A launcher the faulted run started finishes its report first.
  const bool settled = clean_runs != nullptr && !started_one && !started_copy;
  const std::string state = settled ? StateOf(dir.path(), !launcher->Exited()) : std::string();
  if (settled && clean_runs->completed_from.count(state) != 0) {
    ++clean_runs->skipped;
    return violations;
  }
  // Under Wine a launcher can take seconds to come up on a loaded machine: a clean run made while
  // it is still starting cannot look at it, and says so (the termination failure).
  if (started_one && harness::WaitLauncherLog(dir.path(), wine ? 30000 : 5000).empty()) {
    *unstarted |= wine;
  }
  harness::SleepMs(5);  // and exits: the clean run must not find it still running
  unlink((dir / "launcher.log").c_str());
  const size_t clean_failed = violations.size();
  const auto again = RunInjected(dir.path(), fs.base, "", fs.job);
  const auto log = harness::WaitLauncherLog(dir.path(), 5000);
  const After done(dir.path());
  *unstarted |= wine && again.exit_code == 1 && (log.empty() || again.out == kTerminationError);
  if (again.exit_code != 1 || done.Of(kExe) != "new" || log.empty() ||
      log.back().rfind("build=new", 0) != 0) {
    violation("a clean run afterwards did not complete the update: exit " +
              std::to_string(again.exit_code) + ", executable " + done.Of(kExe) + ", started " +
              (log.empty() ? "nothing" : log.back()) + ", printed: " + again.out +
              (again.err.empty() ? "" : ", said: " + again.err));
  }
  if (!done.Holds("old")) violation("the previous build is gone after the clean run");
  if (settled && clean_failed == violations.size()) clean_runs->completed_from.insert(state);
  return violations;
}

// Runs the scenario once with `faults` (on top of the file system's) and returns what went wrong.
// `killed`: one of them kills the run. Without `clean_runs`, the clean run after it always runs.
// A launcher update.exe started, as CreateProcessA's success and its status tell, that never came
// up is Wine's: now and then its loader fails a program it was asked to start, or is slower than
// any wait on a loaded machine, and a run made meanwhile finds a launcher it cannot look at yet.
// That round is made again from the start, at most twice more; a fault the run mishandles fails
// every round alike.
inline std::vector<std::string> RunFaulted(const FileSystem& fs, const Faults& faults, bool killed,
                                           CleanRuns* clean_runs = nullptr) {
  for (int round = 1;; ++round) {
    bool unstarted = false;
    auto violations = RunFaultedOnce(fs, faults, killed, clean_runs, &unstarted);
    if (violations.empty() || !unstarted || round == 3) return violations;
  }
}

}  // namespace fault_runs
