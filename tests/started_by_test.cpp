// The ways launchers start the updater: in a job, as the leader of a terminal session, with a
// parent-death signal, holding the lock, reading the output on a pipe, as a single-instance
// launcher holding much memory, with signals blocked and ignored; and what the caller's terminal
// and process group do to the launcher the run starts.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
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

// The ways launchers start the updater that used to end, stall or reach through a run: each ends
// with the update applied and the new build started, and that build still running after the old
// launcher (and whatever it held) is gone.
void StartedBy(const std::string& how) {
  const auto& t = harness::TheTarget();
  harness::ScratchDir dir, elsewhere;
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  harness::WriteFile(dir / "hold", "");  // the new build waits for "go" before it reports
  const std::string out = elsewhere / "update.out";
  const bool wine = t.wine();
  harness::Lingering launcher(dir.path(), dir / kExe,
                              {"--start", how, wine ? harness::WindowsPath(t.updater) : t.updater,
                               wine ? harness::WindowsPath(out) : out});
  ASSERT_TRUE(launcher.ok());
  for (int i = 0; i < 2000 && !SwappedWhileHeld(dir); ++i) harness::SleepMs(10);
  EXPECT_TRUE(SwappedWhileHeld(dir)) << how;
  EXPECT_TRUE(launcher.WaitExit(10000));
  EXPECT_TRUE(launcher.Terminated());
  harness::SleepMs(wine ? 1000 : 100);  // whatever ends with the old launcher has ended
  EXPECT_FALSE(harness::PathExists(dir / "launcher.log")) << "the new build did not wait";
  harness::WriteFile(dir / "go", "");
  const auto log = harness::WaitLauncherLog(dir.path(), 20000);
  EXPECT_EQ(log, std::vector<std::string>{cases::LauncherLine("new")})
      << "the new build did not outlive the old launcher";
  // On a pipe, the lines went to a reader the run had already ended: lost, as they may be.
  if (how == "pipe") return;
  std::string lines = "0";
  lines += t.Newline();
  EXPECT_EQ(harness::ReadFile(out), lines + lines);
}

// Node's child processes: a job that kills everything in it when the launcher's handle closes.
TEST(StartedBy, JobThatKillsOnClose) {
  if (!harness::TheTarget().wine()) GTEST_SKIP() << "jobs are Windows'";
  StartedBy("job");
}

// A launcher that starts the run in a job that kills on close and refuses breakaway, and stays
// up: ending it would end the run with it, whatever the job's limits read from inside (Wine reads
// none). It is left running, and nothing is touched.
TEST(StartedBy, JobThatKillsOnCloseAndCannotBeLeft) {
  const auto& t = harness::TheTarget();
  if (!t.wine()) GTEST_SKIP() << "jobs are Windows'";
  harness::ScratchDir dir, elsewhere;
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  const auto before = harness::Listing(dir.path());
  const std::string out = elsewhere / "update.out";
  harness::Lingering launcher(
      dir.path(), dir / kExe,
      {"--start", "job-no-breakaway", harness::WindowsPath(t.updater), harness::WindowsPath(out)});
  ASSERT_TRUE(launcher.ok());
  const std::string refusal = "Erro ao terminar o processo Korvanix Launcher 2.0.exe";
  for (int i = 0; i < 2000 && harness::ReadFile(out) != refusal && !launcher.Exited(); ++i) {
    harness::SleepMs(10);
  }
  EXPECT_EQ(harness::ReadFile(out), refusal);
  EXPECT_FALSE(launcher.Exited()) << "the launcher was ended";
  EXPECT_EQ(harness::Listing(dir.path()), before);
}

// A launcher run from a terminal as the leader of its session (xterm -e, a desktop entry with
// Terminal=true, ssh -t) starts the run on that terminal. Its end hangs the terminal up, and the
// kernel sends the terminal's foreground group, the run included, SIGHUP: the run finishes all
// the same, and the new build runs.
TEST(StartedBy, LauncherLeadingATerminalSession) {
  const auto& t = harness::TheTarget();
  const bool wine = t.wine();
  harness::ScratchDir dir;
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  int master = -1, terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  std::vector<std::string> argv;
  if (wine) argv.push_back("wine");
  argv.insert(argv.end(), {dir / kExe, "--start", "console",
                           wine ? harness::WindowsPath(t.updater) : t.updater, "-"});
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const std::string where = dir.path();
  const pid_t leader = fork();
  if (leader == 0) {
    setsid();
    ioctl(terminal, TIOCSCTTY, 0);
    for (int fd = 0; fd <= 2; ++fd) dup2(terminal, fd);
    close(terminal);
    close(master);
    if (chdir(where.c_str()) == 0) execvp(args[0], args.data());
    _exit(127);
  }
  close(terminal);
  // The terminal is read all along, so that nothing written to it waits; the run is done once the
  // new build has started.
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::vector<std::string> log;
  for (int waited = 0; waited < 30000 && log.empty(); waited += 20) {
    char buf[256];
    while (read(master, buf, sizeof buf) > 0) {
    }
    harness::SleepMs(20);
    log = harness::WaitLauncherLog(dir.path(), 0);
  }
  // Ended by the run already, unless the run died first.
  kill(leader, SIGKILL);
  int status = 0;
  EXPECT_EQ(waitpid(leader, &status, 0), leader);
  close(master);
  ASSERT_EQ(log.size(), 1u) << "no build was started after the hang-up";
  EXPECT_EQ(log[0].rfind("build=new", 0), 0u) << log[0];
  EXPECT_EQ(harness::Listing(dir.path()), cases::kSwapped);
}

TEST(StartedBy, ParentDeathSignal) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "a parent-death signal is Linux's";
  StartedBy("pdeathsig");
}

// A launcher that took the lock without close-on-exec hands it to the run: the run's own lock.
TEST(StartedBy, LauncherHoldingTheLock) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "a mutex is not handed down with a handle";
  StartedBy("lock");
}

// Node's and Python's default: the updater's output is a pipe only the old launcher reads. The new
// build, which writes to its output as it starts, must not inherit it: its reader is gone.
TEST(StartedBy, LauncherReadingTheOutputOnAPipe) { StartedBy("pipe"); }

// A big launcher that allows one instance starts the updater itself; the new instance checks the
// instance lock at its start. The run waits for the old instance's end before it goes on, so the
// new one finds the lock free, every time.
TEST(StartedBy, SingleInstanceLauncherHoldingMuchMemory) {
  const auto& t = harness::TheTarget();
  const bool wine = t.wine();
  for (int attempt = 0; attempt < 5; ++attempt) {
    harness::ScratchDir dir, elsewhere;
    cases::Place(dir / kExe, "old");
    cases::Place(dir / "Launcher.bin", "new");
    harness::WriteFile(dir / "single-instance", "");
    const std::string out = elsewhere / "update.out";
    harness::Lingering launcher(
        dir.path(), dir / kExe,
        {"--start", "single", wine ? harness::WindowsPath(t.updater) : t.updater,
         wine ? harness::WindowsPath(out) : out});
    ASSERT_TRUE(launcher.ok());
    const auto log = harness::WaitLauncherLog(dir.path(), 20000);
    EXPECT_EQ(log, std::vector<std::string>{cases::LauncherLine("new")}) << "attempt " << attempt;
    EXPECT_TRUE(launcher.WaitExit(10000));
  }
}

// Signals the caller blocked or ignored never reach the launcher the run starts.
TEST(StartedBy, CallerWithBlockedAndIgnoredSignals) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "signal masks and dispositions are Linux's";
  StartedBy("signals");
}

// The process running `exe`, found among this test's own (its PID namespace's), or 0.
pid_t RunningFrom(const std::string& exe) {
  DIR* proc = opendir("/proc");
  pid_t found = 0;
  for (struct dirent* e; proc != nullptr && found == 0 && (e = readdir(proc)) != nullptr;) {
    char target[4096];
    const std::string link = std::string("/proc/") + e->d_name + "/exe";
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == exe) found = atoi(e->d_name);
  }
  if (proc != nullptr) closedir(proc);
  return found;
}

// The process group and session of process `pid`, from its stat line.
void GroupAndSession(pid_t pid, long* group, long* session) {
  const std::string stat = harness::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  char state;
  long parent;
  *group = *session = -1;
  if (close != std::string::npos) {
    std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &parent, group, session);
  }
}

// The caller runs the updater on its terminal, from its process group (a shell without job
// control, as a desktop entry's or a script's). The launcher the run starts is in none of the
// caller's groups: a Ctrl+C typed at the terminal, a SIGTERM to the caller's group and the
// terminal's hang-up afterwards all pass it by.
TEST(StartedBy, CallersTerminalAndGroupNeverReachTheLauncher) {
  const auto& t = harness::TheTarget();
  if (t.wine()) GTEST_SKIP() << "the launcher's Linux process is found by its exe link";
  harness::ScratchDir dir;
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  harness::WriteFile(dir / "stay", "");  // the new build stays running after its report
  int master = -1, terminal = -1;
  ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  const std::string command = "'" + t.updater + "'; exec sleep 60";
  const std::string where = dir.path();
  const pid_t caller = fork();
  if (caller == 0) {
    setsid();
    ioctl(terminal, TIOCSCTTY, 0);
    for (int fd = 0; fd <= 2; ++fd) dup2(terminal, fd);
    close(terminal);
    close(master);
    if (chdir(where.c_str()) == 0) execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
    _exit(127);
  }
  close(terminal);
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::vector<std::string> log;
  for (int waited = 0; waited < 30000 && log.empty(); waited += 20) {
    char buf[256];
    while (read(master, buf, sizeof buf) > 0) {
    }
    harness::SleepMs(20);
    log = harness::WaitLauncherLog(dir.path(), 0);
  }
  ASSERT_EQ(log.size(), 1u) << "no build was started";
  EXPECT_EQ(log[0].rfind("build=new", 0), 0u) << log[0];
  const pid_t launcher = RunningFrom(dir / kExe);
  ASSERT_NE(launcher, 0) << "the started launcher is not running";
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, launcher, 0));
  ASSERT_GE(pidfd, 0);
  long group, session;
  GroupAndSession(launcher, &group, &session);
  EXPECT_NE(group, caller) << "the launcher is in the caller's process group";
  EXPECT_NE(session, caller) << "the launcher is in the caller's session";
  // Ctrl+C at the terminal (its foreground group is the caller's), then the same group's SIGTERM,
  // then the hang-up. The caller's end shows the first has been delivered.
  const char interrupt = 3;
  EXPECT_EQ(write(master, &interrupt, 1), 1);
  int status = 0;
  pid_t ended = 0;
  for (int waited = 0; waited < 10000 && ended == 0; waited += 10) {
    ended = waitpid(caller, &status, WNOHANG);
    if (ended == 0) harness::SleepMs(10);
  }
  if (ended != caller) {
    kill(caller, SIGKILL);
    waitpid(caller, &status, 0);
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "no Ctrl+C reached the caller";
  kill(-caller, SIGTERM);
  close(master);
  struct pollfd ended_yet = {pidfd, POLLIN, 0};
  EXPECT_EQ(poll(&ended_yet, 1, 0), 0) << "the launcher died with its caller's terminal or group";
  harness::SignalThrough(pidfd, SIGKILL);
  poll(&ended_yet, 1, 10000);
  close(pidfd);
}

}  // namespace
