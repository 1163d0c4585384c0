// What comes over the output and the terminal: interruptions held off while the run waits, a
// closed, full or limited output, a caller reading to the end, a background run on a terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "case_runner.h"
#include "harness.h"
#include "run_checks.h"

namespace {

using cases::Case;
using cases::kExe;
using cases::On;
using namespace checks;

// A Ctrl+C in the launcher's terminal, a closed session, a service manager's stop: held off for
// the whole run, here while it waits for the lock, so that the run completes once it has it.
// Under Wine, SIGINT is what becomes a Ctrl+C event; Ctrl+Break and a closed console window
// cannot be produced without a console, which Wine gives no program started from a pipe.
TEST(Interruptions, HeldOffWhileTheRunWaits) {
  const auto& t = harness::TheTarget();
  harness::ScratchDir dir, elsewhere;
  auto launcher = cases::StartUpdateScenario(dir, false);
  const auto holder = LockHolder(dir, elsewhere);
  ASSERT_TRUE(holder->ok());
  Background run(dir.path());
  if (t.wine()) {
    // Wine's start-up, up to the handler and the wait for the mutex, well inside the wait's bound.
    harness::SleepMs(2000);
  } else {
    // Natively, until the run shows the five blocked: from then on it holds them off.
    const unsigned long held = 1ul << (SIGHUP - 1) | 1ul << (SIGINT - 1) | 1ul << (SIGQUIT - 1) |
                               1ul << (SIGTERM - 1) | 1ul << (SIGPIPE - 1);
    const std::string status = "/proc/" + std::to_string(run.pid()) + "/status";
    for (int i = 0; i < 10000; ++i) {
      const std::string text = harness::ReadFile(status);
      const size_t at = text.find("SigBlk:");
      if (at != std::string::npos &&
          (std::stoul(text.substr(at + 7), nullptr, 16) & held) == held) {
        break;
      }
      harness::SleepMs(1);
    }
  }
  const std::vector<int> signals =
      t.wine() ? std::vector<int>{SIGINT}
               : std::vector<int>{SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};
  for (const int sig : signals) EXPECT_TRUE(run.Signal(sig)) << "signal " << sig;
  harness::SleepMs(WaitingMs());
  EXPECT_FALSE(run.done()) << "an interruption ended the run";
  holder->Kill();
  const auto& result = run.Wait();
  EXPECT_EQ(result.signal, 0);
  ExpectUpdated(dir, result);
}

// The updater's output is a pipe nobody reads any more: the launcher that started it quit. The
// lines are lost, the update is not.
TEST(ClosedOutput, BeforeTheRun) {
  harness::ScratchDir dir;
  auto launcher = cases::StartUpdateScenario(dir, false);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  close(out[0]);
  harness::RunOptions opt;
  opt.out_fd = out[1];
  const auto run = harness::RunUpdater(dir.path(), opt);
  close(out[1]);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 1);
  ExpectSwapped(dir);
}

// The output is a pipe the caller filled and stopped reading: the run waits on its first line,
// and by then the swap is settled, with a launcher under its name. Once the pipe is read, the run
// ends as usual.
TEST(Output, FullPipeHoldsTheRunOnlyAfterTheSwap) {
  harness::ScratchDir dir;
  auto launcher = cases::StartUpdateScenario(dir, false);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC | O_NONBLOCK), 0);
  const std::string block(4096, 'x');
  while (write(out[1], block.data(), block.size()) > 0) {
  }
  for (const char byte = 'x'; write(out[1], &byte, 1) == 1;) {
  }
  fcntl(out[1], F_SETFL, 0);  // the updater's writes block, as on a caller's full pipe
  harness::RunOptions opt;
  opt.out_fd = out[1];
  std::atomic<bool> done{false};
  harness::RunResult run;
  std::thread updater([&] {
    run = harness::RunUpdater(dir.path(), opt);
    done = true;
  });
  auto swapped = [&] {
    const auto files = harness::Listing(dir.path());
    return files.count(kExe) && files.at(kExe) == "new" && files.count("Launcher.bk") &&
           files.at("Launcher.bk") == "old";
  };
  harness::WaitUntil(20000, swapped);
  EXPECT_TRUE(swapped()) << "the run stalled before its swap was settled";
  harness::SleepMs(WaitingMs());
  EXPECT_FALSE(done) << "the run did not wait on its output";
  EXPECT_TRUE(swapped());
  char drain[65536];
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  EXPECT_TRUE(harness::WaitUntil(60000, [&] {
    while (read(out[0], drain, sizeof drain) > 0) {
    }
    return done.load();
  })) << "the run did not end once its output was read";
  updater.join();
  close(out[0]);
  close(out[1]);
  EXPECT_EQ(run.exit_code, 1);
  ExpectSwapped(dir);
}

// Reads `fd` to its end, for at most `ms`; true when the end came.
bool ReadToEnd(int fd, int ms, std::string* text) {
  for (int waited = 0; waited < ms;) {
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, 10) == 0) {
      waited += 10;
      continue;
    }
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return n == 0;
    text->append(buf, static_cast<size_t>(n));
  }
  return false;
}

// A caller that reads the updater's output to its end ($(./update), Python's capture_output,
// Node's execFile) gets the lines and the status at once, while the launcher the run started runs
// on: the launcher does not hold the caller's pipes, in any mix of terminal (a console under Wine)
// and pipe, as `out=$(./update)` typed at a terminal has. Under Wine, every program's Linux process
// keeps Wine's own standard error, the caller's, which no Win32 call reaches: only standard output
// is read to its end there.
TEST(Output, CallerReadingToTheEndIsNotHeldByTheLauncher) {
  const auto& t = harness::TheTarget();
  struct Mix {
    bool in_terminal, err_terminal;
  };
  for (const Mix mix : {Mix{false, false}, Mix{true, false}, Mix{false, true}, Mix{true, true}}) {
    SCOPED_TRACE(std::string("standard input ") + (mix.in_terminal ? "a terminal" : "null") +
                 ", standard error " + (mix.err_terminal ? "a terminal" : "a pipe"));
    harness::ScratchDir dir;
    auto launcher = cases::StartUpdateScenario(dir, false);
    harness::WriteFile(dir / "hold", "");  // the new build runs on until "go"
    int out[2], err[2], master = -1, terminal = -1;
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(terminal, F_SETFD, FD_CLOEXEC);
    harness::RunOptions opt;
    opt.out_fd = out[1];
    opt.err_fd = mix.err_terminal ? terminal : err[1];
    if (mix.in_terminal) opt.in_fd = terminal;
    const auto run = harness::RunUpdater(dir.path(), opt);
    close(out[1]);
    close(err[1]);
    close(terminal);
    std::string text, errors;
    EXPECT_TRUE(ReadToEnd(out[0], 10000, &text)) << "the launcher holds the caller's output";
    if (!t.wine() && !mix.err_terminal) {
      EXPECT_TRUE(ReadToEnd(err[0], 10000, &errors)) << "the launcher holds the caller's errors";
    }
    close(out[0]);
    close(err[0]);
    close(master);
    EXPECT_EQ(run.exit_code, 1);
    std::string line = "0";
    line += t.Newline();
    EXPECT_EQ(text, line + line);
    EXPECT_FALSE(harness::PathExists(dir / "launcher.log")) << "the started launcher did not wait";
    harness::WriteFile(dir / "go", "");
    EXPECT_EQ(harness::WaitLauncherLog(dir.path(), 20000).size(), 1u);
  }
}

// Output to a file past the file-size limit: SIGXFSZ would have ended the run between its moves.
// The lines are lost, the update is not.
TEST(Output, PastTheFileSizeLimit) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "file-size limits are Linux's";
  harness::ScratchDir dir, elsewhere;
  auto launcher = cases::StartUpdateScenario(dir, false);
  // A log already at the limit, appended to: the launcher's own small report still fits.
  const std::string full(4096, 'x');
  harness::WriteFile(elsewhere / "out", full);
  const int out = open((elsewhere / "out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(out, 0);
  harness::RunOptions opt;
  opt.out_fd = out;
  opt.prefix = {"prlimit", "--fsize=4096", "--"};
  const auto run = harness::RunUpdater(dir.path(), opt);
  close(out);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(harness::ReadFile(elsewhere / "out"), full);
  ExpectSwapped(dir);
}

// A background run on a terminal with tostop set: SIGTTOU would have stopped it at its first
// result line, between its moves. Held off, it writes to the terminal and completes.
TEST(Output, BackgroundRunOnATerminalWithTostop) {
  const auto& t = harness::TheTarget();
  if (t.wine()) GTEST_SKIP() << "terminals and job control are Linux's here";
  harness::ScratchDir dir;
  auto launcher = cases::StartUpdateScenario(dir, false);
  int master = -1, terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  struct termios mode;
  ASSERT_EQ(tcgetattr(terminal, &mode), 0);
  mode.c_lflag |= TOSTOP;
  ASSERT_EQ(tcsetattr(terminal, TCSANOW, &mode), 0);
  const std::string updater = t.updater, where = dir.path();
  // A session of its own on the terminal, whose leader stays in the foreground and runs the
  // updater in a background group; it reports how the updater ended: 100 when it was stopped.
  const pid_t session = fork();
  if (session == 0) {
    alarm(60);  // a run that never ends ends the session, and the test fails, within a bound
    setsid();
    ioctl(terminal, TIOCSCTTY, 0);
    const pid_t run = fork();
    if (run == 0) {
      setpgid(0, 0);
      dup2(terminal, 1);
      if (chdir(where.c_str()) == 0) execl(updater.c_str(), updater.c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(run, &status, WUNTRACED);
    if (WIFSTOPPED(status)) kill(run, SIGKILL);
    _exit(WIFSTOPPED(status) ? 100 : WIFEXITED(status) ? WEXITSTATUS(status) : 101);
  }
  close(terminal);
  int status = 0;
  ASSERT_EQ(waitpid(session, &status, 0), session);
  std::string out;
  char buf[256];
  fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 100) << "the run was stopped by its terminal";
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(out, "0\r\n0\r\n");  // the terminal turns "\n" into "\r\n"
  ExpectSwapped(dir);
}

}  // namespace
