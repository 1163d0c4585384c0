// Launchers laid out as integrators ship them: a bundle of two processes of one executable, a
// launcher's name that is a symbolic link, an install deeper than a path can spell, a build
// replaced while it runs, a launcher started through its short name or another case of it. In
// each, the run ends every process of this install's launcher and nothing else, and the new build
// is the only launcher afterwards.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "case_runner.h"
#include "harness.h"
#include "run_checks.h"

namespace {

using cases::kExe;

// The update ran to its end: both moves, the new build in place and started, once.
void ExpectUpdated(const std::string& dir, const harness::RunResult& run) {
  const std::string nl = harness::TheTarget().Newline();
  EXPECT_EQ(run.out, "0" + nl + "0" + nl);
  EXPECT_EQ(run.exit_code, 1);
  const auto listing = harness::Listing(dir);
  EXPECT_EQ(listing.count(kExe) ? listing.at(kExe) : "", "new");
  const auto log = harness::WaitLauncherLog(dir, 20000);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("build=new args=0 ", 0), 0u) << log[0];
}

// True when process `pid` of this PID namespace has ended: gone, or a zombie nobody reaped yet.
bool ProcessEnded(pid_t pid) {
  const std::string stat = harness::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
}

// PyInstaller's bundles run their app as a second process of their own executable, and wait for
// it; helpers of multi-process apps run from it too. The old build's app holds the instance lock
// the new build takes at its start: were it left running, the new build would give up.
TEST(LauncherShapes, BundleOfTwoProcessesIsEndedWhole) {
  const bool wine = harness::TheTarget().wine();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    harness::ScratchDir dir;
    cases::Place(dir / kExe, "old");
    cases::Place(dir / "Launcher.bin", "new");
    harness::WriteFile(dir / "single-instance", "");
    harness::Lingering bundle(dir.path(), dir / kExe, {"--bundle"});
    ASSERT_TRUE(bundle.ok());
    const std::string app = harness::ReadFile(dir / "app.pid");
    ASSERT_FALSE(app.empty());
    ExpectUpdated(dir.path(), harness::RunUpdater(dir.path()));
    EXPECT_TRUE(bundle.WaitExit(10000));
    EXPECT_TRUE(bundle.Terminated());
    // Under Wine the app's id is a Windows one; the instance lock above shows its end.
    if (!wine) {
      EXPECT_TRUE(ProcessEnded(std::stoi(app))) << "the old build's app still runs";
    }
  }
}

// The launcher's name is a symbolic link: the kernel shows a process of it by the file it leads
// to, which is this install's launcher all the same.
struct LinkedLauncher {
  const char* name;
  bool elsewhere;      // the target lies in another directory
  const char* target;  // the target's name
};

void PrintTo(const LinkedLauncher& l, std::ostream* os) { *os << l.name; }

class LinkedName : public ::testing::TestWithParam<LinkedLauncher> {};

TEST_P(LinkedName, LauncherIsFoundThroughIt) {
  if (harness::TheTarget().wine()) {
    GTEST_SKIP() << "Wine shows a Unix symbolic link as the file it names, and moves that file";
  }
  const LinkedLauncher& layout = GetParam();
  harness::ScratchDir dir, other;
  const std::string target = (layout.elsewhere ? other : dir) / layout.target;
  cases::Place(target, "old");
  ASSERT_EQ(symlink(layout.elsewhere ? target.c_str() : layout.target, (dir / kExe).c_str()), 0);
  cases::Place(dir / "Launcher.bin", "new");
  harness::Lingering launcher(dir.path(), dir / kExe, {"--linger"});
  ASSERT_TRUE(launcher.ok());
  ExpectUpdated(dir.path(), harness::RunUpdater(dir.path()));
  EXPECT_TRUE(launcher.WaitExit(10000)) << "the linked launcher was not ended";
  EXPECT_TRUE(launcher.Terminated());
  EXPECT_TRUE(harness::ReadFile(target) == harness::ReadFile(harness::TheTarget().old_build))
      << "the link's target changed";
}

const LinkedLauncher kLinkedLaunchers[] = {
    {"VersionedFileInTheInstall", false, "Launcher-2.0.1"},
    {"FileElsewhereUnderItsOwnName", true, "launcher-bin"},
    {"FileElsewhereUnderTheLaunchersName", true, kExe},
};

INSTANTIATE_TEST_SUITE_P(LauncherShapes, LinkedName, ::testing::ValuesIn(kLinkedLaunchers),
                         [](const auto& info) { return std::string(info.param.name); });

// A hard link of this install's launcher in another directory is that directory's launcher: it
// is left running while this install's is ended.
TEST(LauncherShapes, HardLinkElsewhereIsAnotherInstall) {
  if (harness::TheTarget().wine()) {
    GTEST_SKIP() << "Wine names every process of one file by the path its first process ran from";
  }
  harness::ScratchDir dir, other;
  cases::Place(dir / kExe, "old");
  ASSERT_EQ(link((dir / kExe).c_str(), (other / kExe).c_str()), 0);
  cases::Place(dir / "Launcher.bin", "new");
  harness::Lingering theirs(other.path(), other / kExe, {"--linger"});
  ASSERT_TRUE(theirs.ok());
  harness::Lingering ours(dir.path(), dir / kExe, {"--linger"});
  ASSERT_TRUE(ours.ok());
  ExpectUpdated(dir.path(), harness::RunUpdater(dir.path()));
  EXPECT_TRUE(ours.WaitExit(10000));
  EXPECT_FALSE(theirs.Exited()) << "another directory's launcher was ended";
}

// The build replaced while it runs, its file still kept by another name: the kernel marks the
// exe link " (deleted)" all the same, and the process is still this install's launcher.
TEST(LauncherShapes, ReplacedBuildKeptByAnotherLinkIsEnded) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "Windows does not replace a running program";
  harness::ScratchDir dir, keep;
  cases::Place(dir / kExe, "old");
  harness::Lingering launcher(dir.path(), dir / kExe, {"--linger"});
  ASSERT_TRUE(launcher.ok());
  ASSERT_EQ(link((dir / kExe).c_str(), (keep / "kept").c_str()), 0);
  cases::Place(dir / "replacement", "old");
  ASSERT_EQ(rename((dir / "replacement").c_str(), (dir / kExe).c_str()), 0);
  cases::Place(dir / "Launcher.bin", "new");
  ExpectUpdated(dir.path(), harness::RunUpdater(dir.path()));
  EXPECT_TRUE(launcher.WaitExit(10000)) << "the replaced build still runs";
  EXPECT_TRUE(launcher.Terminated());
}

// Removes the directory `name` under `parent` with everything in it, one descriptor a level, so
// that no path of it is ever spelt whole.
void RemoveAt(int parent, const char* name) {
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  std::vector<std::pair<std::string, bool>> entries;
  while (const struct dirent* e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") entries.emplace_back(n, e->d_type == DT_DIR);
  }
  for (const auto& [n, is_dir] : entries) {
    if (is_dir) {
      RemoveAt(dirfd(d), n.c_str());
    } else {
      unlinkat(dirfd(d), n.c_str(), 0);
    }
  }
  closedir(d);
  unlinkat(parent, name, AT_REMOVEDIR);
}

// An install more than 4 KiB deep, made one directory at a time and reached through a short
// symbolic link: a process running from it has an exe link too long to read.
TEST(LauncherShapes, InstallDeeperThanAPathCanSpell) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "Windows paths are 32767 characters long";
  harness::ScratchDir scratch;
  const std::string part(200, 'd');
  int fd = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  size_t depth = scratch.path().size();
  while (depth < 4200) {
    ASSERT_EQ(mkdirat(fd, part.c_str(), 0755), 0);
    const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    depth += 1 + part.size();
  }
  close(fd);
  // The deepest directory by a name short enough for every call of the harness: two symbolic
  // links, each target shorter than a link may hold.
  std::string first, second;
  size_t level = 0;
  for (size_t d = scratch.path().size(); d < 4200; d += 1 + part.size(), ++level) {
    (level < 10 ? first : second) += part + "/";
  }
  ASSERT_EQ(symlink(first.c_str(), (scratch / "half").c_str()), 0);
  const std::string dir = scratch / "install";
  ASSERT_EQ(symlink(("half/" + second).c_str(), dir.c_str()), 0);
  cases::Place(dir + "/" + kExe, "old");
  cases::Place(dir + "/Launcher.bin", "new");
  {
    harness::Lingering launcher(dir, dir + "/" + kExe, {"--linger"});
    ASSERT_TRUE(launcher.ok());
    char exe[64], deep[PATH_MAX];
    snprintf(exe, sizeof exe, "/proc/%d/exe", static_cast<int>(launcher.pid()));
    errno = 0;
    EXPECT_LT(readlink(exe, deep, sizeof deep), 0);
    EXPECT_EQ(errno, ENAMETOOLONG) << "the launcher's exe link is readable: not deep enough";
    ExpectUpdated(dir, harness::RunUpdater(dir));
    EXPECT_TRUE(launcher.WaitExit(10000)) << "the deep install's launcher still runs";
    EXPECT_TRUE(launcher.Terminated());
  }
  const int top = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  RemoveAt(top, part.c_str());
  close(top);
}

// Windows names a file in any case, and by its 8.3 short name; a launcher started through either
// is listed under that name, and is this install's launcher all the same.
class OtherSpelling : public ::testing::TestWithParam<const char*> {};

TEST_P(OtherSpelling, LauncherStartedThroughItIsEnded) {
  const auto& t = harness::TheTarget();
  if (!t.wine()) GTEST_SKIP() << "Linux names a file one way only";
  harness::ScratchDir dir;
  cases::Place(dir / kExe, "old");
  std::string path = harness::WindowsPath(dir / kExe);
  if (std::string(GetParam()) == "ShortName") {
    harness::RunOptions opt;
    opt.args = {"--short-name", path};
    path = harness::Lines(harness::Run(t.old_build, dir.path(), opt).out).at(0);
    if (!path.empty() && path.back() == '\r') path.pop_back();
    ASSERT_NE(path.find('~'), std::string::npos) << path;
  } else {
    path = harness::WindowsPath(dir.path()) + "\\korvanix launcher 2.0.EXE";
  }
  cases::Place(dir / "Launcher.bin", "new");
  harness::Lingering launcher(dir.path(), path, {"--linger"});
  ASSERT_TRUE(launcher.ok());
  ExpectUpdated(dir.path(), harness::RunUpdater(dir.path()));
  EXPECT_TRUE(launcher.WaitExit(10000)) << "the launcher started as " << path << " still runs";
  EXPECT_TRUE(launcher.Terminated());
}

INSTANTIATE_TEST_SUITE_P(LauncherShapes, OtherSpelling, ::testing::Values("ShortName", "OtherCase"),
                         [](const auto& info) { return std::string(info.param); });

// The kernel marks an unlinked executable with " (deleted)"; a file really named so is another
// program, and keeps running. A launcher whose file was deleted is still the launcher.
TEST(DeletedName, OnlyARealDeletionIsTakenOff) {
  const auto& t = harness::TheTarget();
  if (t.wine()) GTEST_SKIP() << "Wine lists processes by their Windows names";
  harness::ScratchDir dir, elsewhere;
  const std::string impostor_name = std::string(kExe) + " (deleted)";
  harness::CopyFile(t.old_build, elsewhere / impostor_name, 0755);
  harness::Lingering impostor(elsewhere.path(), elsewhere / impostor_name, {"--linger"});
  ASSERT_TRUE(impostor.ok());
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  checks::ExpectUpdated(dir, harness::RunUpdater(dir.path()));
  EXPECT_FALSE(impostor.Exited()) << "a process of another name was ended";

  harness::ScratchDir gone;
  cases::Place(gone / kExe, "old");
  harness::Lingering launcher(gone.path(), gone / kExe, {"--linger"});
  ASSERT_TRUE(launcher.ok());
  ASSERT_EQ(unlink((gone / kExe).c_str()), 0);
  cases::Place(gone / "Launcher.bin", "new");
  const auto run = harness::RunUpdater(gone.path());
  EXPECT_EQ(run.out, "-1\n0\n");
  EXPECT_TRUE(launcher.WaitExit(10000));
  EXPECT_TRUE(launcher.Terminated());
}

// Every state a process of the launcher can be in: found and ended, or, where the run cannot end
// it or cannot tell whether it is this install's, nothing touched and the failure said.
constexpr char kTerminationError[] = "Erro ao terminar o processo Korvanix Launcher 2.0.exe";

// Nothing was touched: the files as they were, the launcher still running.
void ExpectUntouched(const std::string& dir, const std::map<std::string, std::string>& before,
                     const harness::RunResult& run, const harness::Lingering& launcher) {
  EXPECT_EQ(run.out, kTerminationError);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(harness::Listing(dir), before);
  EXPECT_FALSE(launcher.Exited()) << "the launcher was ended";
}

// Its main thread ended while two others run: the leader is a zombie with no exe link, and the
// live threads name the program.
TEST(LauncherShapes, LeaderEndedWhileItsThreadsRun) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "a Linux process's leader";
  harness::ScratchDir dir;
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  harness::Lingering launcher(dir.path(), dir / kExe, {"--leader-exits"});
  ASSERT_TRUE(launcher.ok());
  ASSERT_TRUE(harness::WaitUntil(5000, [&] { return ProcessEnded(launcher.pid()); }))
      << "the leader did not end";
  ExpectUpdated(dir.path(), harness::RunUpdater(dir.path()));
  EXPECT_TRUE(launcher.WaitExit(10000)) << "the launcher's threads still run";
  EXPECT_TRUE(launcher.Terminated());
}

// A launcher that makes itself not dumpable hides its exe link from its own user: the run, as
// that user, cannot tell whether it is this install's, and touches nothing.
TEST(LauncherShapes, HiddenFromItsOwnUserIsNeverPassedOver) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "Linux's dumpable flag";
  if (geteuid() != 0) GTEST_SKIP() << "runs the launcher and the updater as another user";
  harness::ScratchDir dir;
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  nftw(
      dir.path().c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) { return lchown(p, 65534, 65534); },
      8, FTW_PHYS);
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups", "--"};
  harness::Lingering launcher(dir.path(), dir / kExe, {"--not-dumpable"}, as_nobody);
  ASSERT_TRUE(launcher.ok());
  const auto before = harness::Listing(dir.path());
  harness::RunOptions opt;
  opt.prefix = as_nobody;
  ExpectUntouched(dir.path(), before, harness::RunUpdater(dir.path(), opt), launcher);
}

// The launcher as the first process of a PID namespace of its own (a container without an init),
// starting the updater inside it: the kernel drops a SIGKILL sent to that init from inside, so
// the run cannot end it.
TEST(LauncherShapes, InitOfTheRunsPidNamespaceCannotBeEnded) {
  const auto& t = harness::TheTarget();
  if (t.wine()) GTEST_SKIP() << "a Linux PID namespace";
  if (geteuid() != 0) GTEST_SKIP() << "makes a PID namespace";
  harness::ScratchDir dir;
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  const std::string out = dir / "updater.out";
  harness::Lingering init(dir.path(), dir / kExe, {"--start", "file", t.updater, out},
                          {"unshare", "--pid", "--fork", "--kill-child", "--mount-proc", "--"});
  ASSERT_TRUE(init.ok());
  std::string said;
  EXPECT_TRUE(harness::WaitUntil(20000,
                                 [&] {
                                   said = harness::ReadFile(out);
                                   return said == kTerminationError ||
                                          harness::Lines(said).size() >= 2;
                                 }))
      << "the updater said: " << said;
  EXPECT_EQ(said, kTerminationError);
  auto files = harness::Listing(dir.path());
  EXPECT_EQ(files.count(kExe) ? files.at(kExe) : "", "old");
  EXPECT_EQ(files.count("Launcher.bin") ? files.at("Launcher.bin") : "", "new");
  EXPECT_FALSE(init.Exited()) << "the namespace's init ended";
}

// A launcher of more processes than one wait takes on Windows (64), some of them refusing a right
// the run needs: all are ended, or, when one cannot be ended or awaited, none is.
struct ManyProcesses {
  const char* name;
  int plain;         // processes that can be ended and awaited, started first
  int denying;       // then processes that deny `deny`
  const char* deny;  // a right, as the stand-in's --deny takes it (Windows only)
};

void PrintTo(const ManyProcesses& m, std::ostream* os) { *os << m.name; }

class ManyProcessesOf : public ::testing::TestWithParam<ManyProcesses> {};

TEST_P(ManyProcessesOf, AllOrNoneAreEnded) {
  const ManyProcesses& m = GetParam();
  if (m.denying != 0 && !harness::TheTarget().wine()) {
    GTEST_SKIP() << "a process's own DACL is Windows's";
  }
  harness::ScratchDir dir;
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  std::vector<std::unique_ptr<harness::Lingering>> processes;
  for (int i = 0; i < m.plain + m.denying; ++i) {
    const std::vector<std::string> args = i < m.plain ? std::vector<std::string>{"--linger"}
                                                      : std::vector<std::string>{"--deny", m.deny};
    processes.push_back(std::make_unique<harness::Lingering>(dir.path(), dir / kExe, args));
    ASSERT_TRUE(processes.back()->ok()) << "process " << i;
  }
  const auto before = harness::Listing(dir.path());
  const auto run = harness::RunUpdater(dir.path());
  if (m.denying == 0) {
    ExpectUpdated(dir.path(), run);
    for (auto& p : processes) EXPECT_TRUE(p->WaitExit(10000)) << "an old process still runs";
    return;
  }
  EXPECT_EQ(run.out, kTerminationError);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(harness::Listing(dir.path()), before);
  int ended = 0;
  for (auto& p : processes) ended += p->Exited() ? 1 : 0;
  EXPECT_EQ(ended, 0) << "of " << processes.size() << " processes";
}

const ManyProcesses kManyProcesses[] = {
    {"SeventyAreAllEnded", 70, 0, ""},
    {"OneOfSeventyCannotBeAwaited", 69, 1, "synchronize"},
    {"SixPastTheSixtyFourthRefuseTheEnd", 64, 6, "terminate"},
};

INSTANTIATE_TEST_SUITE_P(LauncherShapes, ManyProcessesOf, ::testing::ValuesIn(kManyProcesses),
                         [](const auto& info) { return std::string(info.param.name); });

// True when this process runs in a PID namespace of its own, not the machine's first one, whose
// inode the kernel fixes.
bool InOwnPidNamespace() {
  constexpr ino_t kInitialPidNamespace = 0xEFFFFFFCu;
  struct stat st;
  return stat("/proc/self/ns/pid", &st) == 0 && st.st_ino != kInitialPidNamespace;
}

// Where pidfds are refused (a sandbox's seccomp answers EPERM), a process of the launcher is
// known by its pid alone. Here the launcher ends while the run is held in that refused pidfd_open
// (strace delays it), and another user's process takes its pid: the run looks again before its
// signal, leaves that process running, and updates.
TEST(LauncherShapes, PidTakenByAnotherProcessIsNotEnded) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "Linux's pids";
  if (geteuid() != 0) GTEST_SKIP() << "sets the namespace's next pid and runs another user";
  if (!InOwnPidNamespace()) GTEST_SKIP() << "sets the next pid only in a PID namespace of its own";
  harness::ScratchDir dir, other;
  ASSERT_EQ(chmod(other.path().c_str(), 0777), 0);
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  harness::CopyFile(harness::TheTarget().old_build, other / "sshd", 0755);
  harness::Lingering launcher(dir.path(), dir / kExe, {"--linger"});
  ASSERT_TRUE(launcher.ok());
  const pid_t pid = launcher.pid();
  harness::RunResult run;
  std::thread updater([&] {
    harness::RunOptions opt;
    opt.prefix = {"strace",    "-qqq", "-o",
                  "/dev/null", "-e",   "inject=pidfd_open:error=EPERM:delay_enter=1000000"};
    opt.env = {"ASAN_OPTIONS=detect_leaks=0"};
    run = harness::RunUpdater(dir.path(), opt);
  });
  // Held in the refused pidfd_open: the updater in a tracing stop that lasts (strace turns the
  // call into none, so /proc does not name it).
  char updater_path[PATH_MAX];
  ASSERT_NE(realpath(harness::TheTarget().updater.c_str(), updater_path), nullptr);
  auto stopped = [&] {
    bool found = false;
    for (DIR* d = opendir("/proc"); d != nullptr; closedir(d), d = nullptr) {
      while (const struct dirent* e = readdir(d)) {
        const std::string entry = std::string("/proc/") + e->d_name;
        char exe[PATH_MAX];
        const ssize_t n = readlink((entry + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0 || std::string(exe, static_cast<size_t>(n)) != updater_path) continue;
        found =
            found || harness::ReadFile(entry + "/status").find("State:\tt") != std::string::npos;
      }
    }
    return found;
  };
  const bool held = harness::WaitUntil(10000, [&] {
    if (!stopped()) return false;
    harness::SleepMs(100);
    return stopped();
  });
  std::unique_ptr<harness::Lingering> victim;
  if (held) {
    launcher.Kill();
    harness::WriteFile("/proc/sys/kernel/ns_last_pid", std::to_string(pid - 1));
    victim = std::make_unique<harness::Lingering>(
        other.path(), other / "sshd", std::vector<std::string>{"--linger"},
        std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 "--"});
  }
  updater.join();
  ASSERT_TRUE(held) << "the run never asked for the launcher's pidfd";
  ASSERT_TRUE(victim->ok());
  ASSERT_EQ(victim->pid(), pid) << "another process took the pid first";
  ExpectUpdated(dir.path(), run);
  EXPECT_FALSE(victim->Exited()) << "the process that took the launcher's pid was ended";
}

// The cost with the launcher running, in exe links read: at most three per running process,
// however many processes the launcher has among others (one look that finds it, one walk that
// collects them all, one that finds none left), where a walk per batch of them read every other
// process's link again and again.
TEST(LauncherShapes, ExeLinksReadAtMostThreeTimesEach) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "counts the Linux updater's system calls";
  harness::ScratchDir dir;
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  harness::CopyFile(harness::TheTarget().old_build, dir / "other", 0755);
  std::vector<std::unique_ptr<harness::Lingering>> processes, others;
  // The others first: a walk meets them before any process of the launcher.
  for (int i = 0; i < 800; ++i) {
    auto& list = i < 500 ? others : processes;
    list.push_back(std::make_unique<harness::Lingering>(
        dir.path(), dir / (i < 500 ? "other" : kExe), std::vector<std::string>{"--linger"}));
    ASSERT_TRUE(list.back()->ok()) << "process " << i;
  }
  int running = 0;
  for (DIR* d = opendir("/proc"); d != nullptr; closedir(d), d = nullptr) {
    while (const struct dirent* e = readdir(d))
      running += e->d_name[0] >= '1' && e->d_name[0] <= '9';
  }
  const std::string trace = dir.path() + ".trace";
  harness::RunOptions opt;
  opt.prefix = {"strace", "-qq", "-e", "trace=readlinkat", "-o", trace};
  ExpectUpdated(dir.path(), harness::RunUpdater(dir.path(), opt));
  int reads = 0;
  for (const auto& line : harness::Lines(harness::ReadFile(trace))) {
    reads += line.find("/exe\"") != std::string::npos ? 1 : 0;
  }
  unlink(trace.c_str());
  EXPECT_LE(reads, 3 * running) << running << " processes";
  for (auto& p : processes) EXPECT_TRUE(p->WaitExit(10000)) << "an old process still runs";
}

}  // namespace
