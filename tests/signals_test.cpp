// Signals: at every call of a run, each termination signal a terminal, a session or a service
// manager sends; the run has either touched nothing or completed its swap.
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
#include "fault_runs.h"
#include "harness.h"

namespace {

using namespace fault_runs;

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

}  // namespace
