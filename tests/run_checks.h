// What the run-level tests share: the outcome of a completed update, an updater run on a
// thread of its own, and how long a run is given to go wrong.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "case_runner.h"
#include "harness.h"

namespace checks {
// The swap completed and the new build was started.
inline void ExpectSwapped(const harness::ScratchDir& dir) {
  EXPECT_EQ(harness::Listing(dir.path()), cases::kSwapped);
  const auto log = harness::WaitLauncherLog(dir.path(), 20000);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("build=new", 0), 0u) << log[0];
}

// The update completed as usual, both lines printed.
inline void ExpectUpdated(const harness::ScratchDir& dir, const harness::RunResult& run) {
  const std::string nl = harness::TheTarget().Newline();
  EXPECT_EQ(run.out, "0" + nl + "0" + nl);
  EXPECT_EQ(run.exit_code, 1);
  ExpectSwapped(dir);
}

// An updater run on a thread of its own.
class Background {
 public:
  explicit Background(const std::string& dir)
      : thread_([this, dir] {
          harness::RunOptions opt;
          opt.pid = &pid_;
          opt.pidfd = &pidfd_;
          result_ = harness::RunUpdater(dir, opt);
          done_ = true;
        }) {
    EXPECT_TRUE(harness::WaitUntil(20000, [this] { return pid_ != 0; }))
        << "the updater did not start";
  }
  ~Background() {
    if (thread_.joinable()) thread_.join();
    if (pidfd_ >= 0) close(pidfd_);
  }
  pid_t pid() const { return pid_; }
  /// Sends `sig` to the updater, through its pidfd: never to a process that took its pid since.
  /// False when it could not be sent.
  bool Signal(int sig) const { return harness::SignalThrough(pidfd_, sig); }
  bool done() const { return done_; }
  const harness::RunResult& Wait() {
    thread_.join();
    return result_;
  }

 private:
  std::atomic<pid_t> pid_{0};
  std::atomic<int> pidfd_{-1};
  std::atomic<bool> done_{false};
  harness::RunResult result_;
  std::thread thread_;
};

// A stand-in holding the update lock of `dir` as an integrator's launcher takes it: a copy under
// another name, in `elsewhere`, so that it is not this install's launcher. `args` names the
// directory for it where its own current directory will not do.
inline std::unique_ptr<harness::Lingering> LockHolder(const harness::ScratchDir& dir,
                                                      const harness::ScratchDir& elsewhere,
                                                      std::vector<std::string> args = {}) {
  harness::CopyFile(harness::TheTarget().old_build, elsewhere / "holder.exe", 0755);
  args.insert(args.begin(), "--lock");
  return std::make_unique<harness::Lingering>(dir.path(), elsewhere / "holder.exe", args);
}

// How long a run is given to go wrong while it should be waiting; Wine starts a program slowly.
inline int WaitingMs() { return harness::TheTarget().wine() ? 1500 : 200; }

// The swap completed while the started launcher still waits for "go" (see the stand-in's "hold").
inline bool SwappedWhileHeld(const harness::ScratchDir& dir) {
  auto files = harness::Listing(dir.path());
  files.erase("hold");
  return files == cases::kSwapped;
}

}  // namespace checks
