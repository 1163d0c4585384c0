// Fault injection into the real updater: one update scenario (a running launcher, a previous
// build, a staged build and an older backup) is run once per system call the updater makes, with
// that call failing, and once more with the updater killed as it enters the call. The calls come
// from a recorded trace of a clean run, so the suite follows the code as it changes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "case_runner.h"
#include "harness.h"

namespace {

using cases::kExe;

constexpr char kTerminationError[] = "Erro ao terminar o processo Korvanix Launcher 2.0.exe";

// The error each call fails with; EIO where nothing more telling fits.
std::string ErrorFor(const std::string& call) {
  static const std::map<std::string, std::string> errors = {
      {"openat", "EACCES"},     {"readlinkat", "EACCES"},
      {"newfstatat", "EACCES"}, {"rename", "EACCES"},
      {"renameat2", "EACCES"},  {"link", "EPERM"},
      {"unlink", "EPERM"},      {"fchmod", "EPERM"},
      {"pidfd_open", "EMFILE"}, {"pidfd_send_signal", "EPERM"},
      {"kill", "EPERM"},        {"clone3", "EAGAIN"},
      {"clone", "EAGAIN"},      {"mmap", "ENOMEM"},
      {"brk", "ENOMEM"},
  };
  const auto it = errors.find(call);
  return it == errors.end() ? "EIO" : it->second;
}

struct Fault {
  std::string call;
  int when;  // the call's occurrence, from 1
};

// A scenario: the update run, possibly on a system that already refuses something for good (the
// base injections), like a file system without RENAME_NOREPLACE.
struct Scenario {
  const char* name;
  std::vector<std::string> base;
};

class FaultInjection : public ::testing::TestWithParam<Scenario> {
 protected:
  // Lays the scenario out in `dir` and starts its launcher.
  std::unique_ptr<harness::Lingering> Prepare(const harness::ScratchDir& dir) {
    cases::Place(dir / kExe, "old");
    cases::Place(dir / "Launcher.bin", "new");
    cases::Place(dir / "Launcher.bk", "text:older");
    auto launcher = std::make_unique<harness::Lingering>(dir.path(), dir / kExe,
                                                         std::vector<std::string>{"--linger"});
    EXPECT_TRUE(launcher->ok());
    return launcher;
  }

  harness::RunOptions Traced(const std::string& out, const std::vector<std::string>& injections) {
    harness::RunOptions opt;
    // The updater alone, not the launcher it starts: no -f.
    opt.prefix = {"strace", "-qqq", "-o", out};
    for (const auto& injection : GetParam().base) opt.prefix.push_back("-einject=" + injection);
    for (const auto& injection : injections) opt.prefix.push_back("-einject=" + injection);
    return opt;
  }

  // The calls of a clean run, and which of their occurrences to fault: of each stretch of the
  // same call (a walk over /proc is one), its first two and last two.
  std::vector<Fault> Enumerate() {
    harness::ScratchDir dir;
    auto launcher = Prepare(dir);
    const std::string trace = dir.path() + ".trace";
    const auto clean = harness::RunUpdater(dir.path(), Traced(trace, {}));
    EXPECT_EQ(clean.exit_code, 1);
    std::vector<std::string> calls;
    const auto lines = harness::Lines(harness::ReadFile(trace));
    unlink(trace.c_str());
    for (const std::string& line : lines) {
      const size_t paren = line.find('(');
      if (paren == std::string::npos || line.compare(0, 3, "---") == 0) continue;
      calls.push_back(line.substr(0, paren));
    }
    // Not faulted: the exec itself and the exit, and brk, which the kernel never fails with an
    // error (it returns the unchanged break), so an injected errno is no fault that can happen.
    std::set<std::string> skip = {"execve", "exit_group", "exit", "brk"};
    for (const auto& injection : GetParam().base)
      skip.insert(injection.substr(0, injection.find(':')));
    std::map<std::string, int> seen;
    std::vector<Fault> faults;
    for (size_t i = 0; i < calls.size();) {
      size_t end = i;
      while (end < calls.size() && calls[end] == calls[i]) ++end;
      const int first = seen[calls[i]] + 1, count = static_cast<int>(end - i);
      seen[calls[i]] += count;
      if (!skip.count(calls[i])) {
        for (int k = 0; k < count; ++k) {
          if (k < 2 || k >= count - 2) faults.push_back({calls[i], first + k});
        }
      }
      i = end;
    }
    return faults;
  }
};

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

TEST_P(FaultInjection, NoRunLosesABuildOrMisreports) {
  const std::vector<Fault> faults = Enumerate();
  ASSERT_FALSE(faults.empty());
  int injected = 0;
  std::vector<std::string> violations;
  for (const Fault& fault : faults) {
    for (const bool kill : {false, true}) {
      harness::ScratchDir dir;
      auto launcher = Prepare(dir);
      const std::string injection =
          fault.call + ":" + (kill ? std::string("signal=KILL") : "error=" + ErrorFor(fault.call)) +
          ":when=" + std::to_string(fault.when);
      const auto run = harness::RunUpdater(dir.path(), Traced("/dev/null", {injection}));
      ++injected;
      auto violation = [&](const std::string& what) {
        violations.push_back(injection + ": " + what);
      };

      const After after(dir.path());
      if (!after.Holds("old")) violation("the previous build is gone");
      if (!after.Holds("new")) violation("the staged build is gone");
      if (!kill) {
        if (run.signal != 0) violation("crashed with signal " + std::to_string(run.signal));
        if (after.Of(kExe) != "old" && after.Of(kExe) != "new") {
          violation("no launcher executable in place: " + after.Of(kExe));
        }
      }
      const auto lines = harness::Lines(run.out);
      if (run.out != kTerminationError) {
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
      if (run.exit_code == 1 && run.out != kTerminationError &&
          harness::WaitLauncherLog(dir.path(), 5000).empty()) {
        violation("exit status 1 without a launcher started");
      }

      if (kill) {
        // One clean run completes what the killed one began.
        harness::SleepMs(20);  // a launcher the killed run started finishes its report
        unlink((dir / "launcher.log").c_str());
        const auto again = harness::RunUpdater(dir.path());
        const auto log = harness::WaitLauncherLog(dir.path(), 5000);
        const After done(dir.path());
        if (again.exit_code != 1 || done.Of(kExe) != "new" || log.empty() ||
            log.back().rfind("build=new", 0) != 0) {
          violation("a clean run after the kill did not complete the update: exit " +
                    std::to_string(again.exit_code) + ", executable " + done.Of(kExe) +
                    ", started " + (log.empty() ? "nothing" : log.back()));
        }
        if (!done.Holds("old")) violation("the previous build is gone after the clean run");
      }
    }
  }
  std::printf("%s: %zu calls enumerated, %d faults injected, %zu violations\n", GetParam().name,
              faults.size(), injected, violations.size());
  for (const auto& v : violations) ADD_FAILURE() << v;
}

const Scenario kScenarios[] = {
    {"Update", {}},
    // A file system that refuses RENAME_NOREPLACE: the replacing move links, then unlinks.
    {"UpdateWithoutRenameNoReplace", {"renameat2:error=EINVAL"}},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultInjection, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
