// An output closed while the run is held at its first line (ClosedOutput in output_test.cpp
// closes it before the run): the lines are lost, the update is not.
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

// The updater's output is a pipe that the launcher it terminates holds the reading end of: once
// that launcher has gone, every result line meets a closed pipe. The lines are lost, the update is
// not. The run is held at its first line until the launcher has really ended.
TEST(OutputClosedDuringTheRun, ByTheLauncherItEnds) {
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
