// Fault injection into the real updater: natively through syscall_fault, and into update.exe
// under Wine through win32_fault. One update scenario (a running launcher, a previous build, a
// staged build and an older backup), natively on three file systems: every system call of a
// clean run fails, and the updater is killed as it enters it; after each error, the calls of that
// faulted run's own path fail or are killed in turn as well. The calls come from recorded traces,
// so the suite follows the code as it changes. After every run: no build is lost, nothing is
// reported that did not happen, and one clean run completes the update.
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
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "case_runner.h"
#include "fault_runs.h"
#include "harness.h"

namespace {

using namespace fault_runs;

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
      {"Process32Next", 6},   // ERROR_INVALID_HANDLE
      {"CloseHandle", 6},     // ERROR_INVALID_HANDLE
      {"FindFirstFileW", 3},  // ERROR_PATH_NOT_FOUND
      // ERROR_NO_MORE_FILES from FindNextFileW is the directory's end; injected, it would only make
      // the directory look shorter. One cut short otherwise says so.
      {"FindNextFileW", 21},       // ERROR_NOT_READY
      {"FindClose", 6},            // ERROR_INVALID_HANDLE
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
// The 32-bit update.exe on the 64-bit host has only the calls whose behaviour WoW64 changes
// faulted: processes, jobs, image and module paths. Every other call reaches the same code on
// both hosts, and the 32-bit host faults them all; so does the x86-64 update.exe, whose code is
// its own.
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
  return !harness::TheTarget().wow64() || kWow64.count(call) != 0;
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

// Two errors that do not follow from each other, as a soak meets them, where they matter most:
// both among the clean run's fault points (each a call's occurrence, as the campaign enumerates
// them) from the last walk before the first end to the first move, where the run has ended a
// launcher or is about to, and nothing it did is yet on disk. Every pair of them would be some
// 1,300 runs; a seeded sample of FAULT_PAIRS (300 unless set), about 20 seconds of one core, keeps
// the suite's share of CI small and still finds what the run did wrong there before. Every round
// is held to what the campaign asks (no build lost, nothing misreported, a clean run completes the
// update), and to this: a run that ended the launcher leaves one started, or says why none could
// start.
TEST(FaultPairs, WhatTheRunEndedItBringsBack) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "the pairs are aimed at system calls";
  const FileSystem& fs = kFileSystems[0];
  const auto clean = Trace(fs.base);
  const auto end = std::find(clean.begin(), clean.end(), "pidfd_send_signal");
  const auto move = std::find(end, clean.end(), "rename");
  ASSERT_NE(move, clean.end());
  // The walk that finds what is ended: from its first read of /proc.
  auto walk = std::find(std::make_reverse_iterator(end), clean.rend(), std::string("getdents64"));
  const size_t from = walk == clean.rend() ? 0 : static_cast<size_t>(clean.rend() - walk - 1);
  const size_t to = static_cast<size_t>(move - clean.begin());
  std::vector<Point> window;
  for (const Point& p : FaultPoints(clean, from, fs.base)) {
    if (p.index < to && CanFail(p.call)) window.push_back(p);
  }
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t a = 0; a < window.size(); ++a) {
    for (size_t b = a + 1; b < window.size(); ++b) pairs.push_back({a, b});
  }
  size_t wanted = 300;
  if (const char* setting = std::getenv("FAULT_PAIRS")) wanted = std::strtoul(setting, nullptr, 10);
  std::mt19937 draw(43);
  std::shuffle(pairs.begin(), pairs.end(), draw);
  if (pairs.size() > wanted) pairs.resize(wanted);
  std::vector<std::string> violations;
  CleanRuns clean_runs;
  for (const auto& [a, b] : pairs) {
    Faults faults;
    for (const Point* p : {&window[a], &window[b]}) {
      faults.push_back(FaultAt(p->call, p->when, "error=" + std::to_string(ErrorFor(p->call))));
    }
    for (const auto& v : RunFaulted(fs, faults, false, &clean_runs)) {
      violations.push_back(faults[0] + " and " + faults[1] + ": " + v);
    }
  }
  std::printf(
      "%zu fault points from the walk before the first end to the first move, %zu pairs "
      "run (%d clean runs from a state already completed from), %zu violations\n",
      window.size(), pairs.size(), clean_runs.skipped, violations.size());
  for (const auto& v : violations) ADD_FAILURE() << v;
}

// Once the run has ended any process of the launcher, every way out leaves a launcher running.
// With one, two and seventy processes of the old build running, each fault is aimed, from a clean
// trace of the same run, at what comes after the first end: every later walk over the processes
// failing (the one that confirms the end, and the fresh looks after it); the first end refused,
// after every process was opened; and the looks at the files after the end failing. The faulted
// run must start the old build again and touch no build.
TEST(AfterAnEnd, TheRunStartsTheLauncherAgain) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "aimed at system calls";
  struct Round {
    const char* name;
    // The faults, from the clean trace's calls and the number of processes.
    Faults (*faults)(const std::vector<std::string>& calls, int processes);
    bool swap_refused;  // the run touches no file (the end failed part-way)
  };
  static const Round kRounds[] = {
      {"every walk after the first end fails",
       [](const std::vector<std::string>& calls, int) {
         // The first wait for the ended processes, then each walk's first read of /proc.
         const auto await = std::find(calls.begin(), calls.end(), "poll");
         const int before = static_cast<int>(std::count(calls.begin(), await, "getdents64"));
         Faults f;
         for (int k = 1; k <= 6; ++k) f.push_back(FaultAt("getdents64", before + k, "error=5"));
         return f;
       },
       true},
      {"the first end refused after every open",
       [](const std::vector<std::string>&, int processes) {
         // One alone is not asked with the null signal first.
         const int first_kill = processes == 1 ? 1 : processes + 1;
         return Faults{FaultAt("pidfd_send_signal", first_kill, "error=22")};
       },
       true},
      {"the looks at the files after the end fail",
       [](const std::vector<std::string>& calls, int) {
         const auto last_walk =
             std::find(calls.rbegin(), calls.rend(), std::string("getdents64")).base();
         const int before = static_cast<int>(std::count(calls.begin(), last_walk, "newfstatat"));
         Faults f;
         for (int k = 1; k <= 3; ++k) f.push_back(FaultAt("newfstatat", before + k, "error=13"));
         return f;
       },
       false},
  };
  // The scenario: both builds, and `processes` processes of the old one running.
  using Running = std::vector<std::unique_ptr<harness::Lingering>>;
  auto arrange = [](const harness::ScratchDir& dir, int processes) {
    cases::Place(dir / kExe, "old");
    cases::Place(dir / "Launcher.bin", "new");
    Running running;
    for (int i = 0; i < processes; ++i) {
      running.push_back(std::make_unique<harness::Lingering>(dir.path(), dir / kExe,
                                                             std::vector<std::string>{"--linger"}));
    }
    return running;
  };
  for (const int processes : {1, 2, 70}) {
    std::vector<std::string> calls;
    {
      harness::ScratchDir dir;
      const Running running = arrange(dir, processes);
      const std::string trace = dir.path() + ".trace";
      RunInjected(dir.path(), {}, trace);
      calls = harness::Lines(harness::ReadFile(trace));
      unlink(trace.c_str());
      harness::WaitLauncherLog(dir.path(), 5000);
    }
    for (const Round& round : kRounds) {
      SCOPED_TRACE(std::string(round.name) + ", " + std::to_string(processes) + " processes");
      const Faults faults = round.faults(calls, processes);
      harness::ScratchDir dir;
      const Running running = arrange(dir, processes);
      for (const auto& r : running) ASSERT_TRUE(r->ok());
      const auto run = RunInjected(dir.path(), faults);
      const auto log = harness::WaitLauncherLog(dir.path(), 5000);
      int ended = 0;
      for (const auto& r : running) ended += r->WaitExit(0) ? 1 : 0;
      const bool one_refused_alone =
          round.swap_refused && processes == 1 && faults[0].rfind("pidfd_send_signal", 0) == 0;
      if (one_refused_alone) {
        // Nothing ended: the launcher runs on whole, and nothing is started beside it.
        EXPECT_EQ(run.out, kTerminationError);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(ended, 0);
        EXPECT_TRUE(log.empty());
        continue;
      }
      EXPECT_GT(ended, 0) << "the faults came before any end";
      EXPECT_EQ(run.exit_code, 1) << run.out;
      EXPECT_FALSE(log.empty()) << "nothing runs: " << run.out;
      if (!log.empty()) {
        EXPECT_EQ(log.back().rfind("build=old", 0), 0u) << log.back();
      }
      const After after(dir.path());
      EXPECT_EQ(after.Of(kExe), "old");
      EXPECT_EQ(after.Of("Launcher.bin"), "new");
      EXPECT_EQ(run.out, round.swap_refused ? kTerminationError : "");
    }
  }
}

// The runtime's start-up code allocated before main, and update.exe crashed when one of those
// allocations failed. Every allocation failing now changes nothing: the update completes.
TEST(StartUp, FailingAllocationsNeverCrash) {
  if (!harness::TheTarget().wine()) GTEST_SKIP() << "update.exe's start-up";
  const auto violations = RunFaulted(
      kFileSystems[3], {"malloc:0:error=12", "calloc:0:error=12", "realloc:0:error=12"}, false);
  for (const auto& v : violations) ADD_FAILURE() << v;
}

}  // namespace
