// Overlapping runs: a run held at one of its calls while a second one runs.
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

}  // namespace
