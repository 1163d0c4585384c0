// Launchers laid out as integrators ship them: a bundle of two processes of one executable, a
// launcher's name that is a symbolic link, an install deeper than a path can spell, a build
// replaced while it runs, a launcher started through its short name or another case of it. In
// each, the run ends every process of this install's launcher and nothing else, and the new build
// is the only launcher afterwards.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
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

}  // namespace
