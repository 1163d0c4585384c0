// An install another local user can reach, with the updater run as root: a shared, sticky
// directory where that user can create any free name, and mounts a build cannot run from. The run
// acts only on what it checked: it never starts, ends or installs what another user put there,
// and never installs what cannot run here.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "case_runner.h"
#include "harness.h"

namespace {

using cases::kExe;

constexpr uid_t kOther = 65534;  // nobody: the other local user
const std::vector<std::string> kAsOther = {"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", "--"};

// Skips unless the run is root on Linux: these rows need another user and mounts.
#define REQUIRE_ROOT_ON_LINUX()                                                   \
  do {                                                                            \
    if (harness::TheTarget().wine()) GTEST_SKIP() << "Linux's owners and mounts"; \
    if (geteuid() != 0) GTEST_SKIP() << "runs as root beside another user";       \
  } while (0)

// The scratch directory as a /tmp-like shared place: anyone may create a name, only its owner
// may rename or remove it.
void MakeShared(const harness::ScratchDir& dir) { ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0); }

// A file of the other user's, as they would plant it.
void PlantAsOther(const std::string& path, const std::string& content, mode_t mode) {
  harness::WriteFile(path, content, mode);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  ASSERT_EQ(lchown(path.c_str(), kOther, kOther), 0);
}

// What another user planted under the install's names: the run as root ends nothing, moves
// nothing, starts nothing and says nothing.
struct Planted {
  const char* name;
  const char* launcher;  // under the launcher's name: "ours" (root's old build), "theirs", "link"
  const char* staged;    // under the staged name: "ours" (root's new build), "theirs", "none"
};

void PrintTo(const Planted& p, std::ostream* os) { *os << p.name; }

class PlantedName : public ::testing::TestWithParam<Planted> {};

TEST_P(PlantedName, IsNeverActedOn) {
  REQUIRE_ROOT_ON_LINUX();
  const Planted& p = GetParam();
  harness::ScratchDir dir, elsewhere;
  MakeShared(dir);
  const std::string exe = dir / kExe;
  // A program other users run, which a link of theirs could name: it must keep running.
  harness::CopyFile(harness::TheTarget().old_build, elsewhere / "sshd", 0755);
  harness::Lingering victim(elsewhere.path(), elsewhere / "sshd", {"--linger"});
  ASSERT_TRUE(victim.ok());
  if (std::string(p.launcher) == "ours") cases::Place(exe, "old");
  if (std::string(p.launcher) == "theirs") PlantAsOther(exe, "#!/bin/sh\ntouch pwned\n", 0777);
  if (std::string(p.launcher) == "link") {
    ASSERT_EQ(symlink((elsewhere / "sshd").c_str(), exe.c_str()), 0);
    ASSERT_EQ(lchown(exe.c_str(), kOther, kOther), 0);
  }
  if (std::string(p.staged) == "ours") cases::Place(dir / "Launcher.bin", "new");
  if (std::string(p.staged) == "theirs") {
    harness::CopyFile(harness::TheTarget().new_build, dir / "Launcher.bin", 0755);
    ASSERT_EQ(lchown((dir / "Launcher.bin").c_str(), kOther, kOther), 0);
  }
  const auto before = harness::Listing(dir.path(), true);
  const auto run = harness::RunUpdater(dir.path());
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(harness::Listing(dir.path(), true), before);
  EXPECT_FALSE(victim.Exited()) << "a process of the program a planted link names was ended";
  harness::SleepMs(50);  // a launcher started would have reported by now
  EXPECT_FALSE(harness::PathExists(dir / "launcher.log")) << "a launcher was started";
  EXPECT_FALSE(harness::PathExists(dir / "pwned")) << "the other user's program was started";
}

const Planted kPlanted[] = {
    // The first install in a shared place: their 0777 file under the launcher's name would have
    // given the new build its mode, and been started.
    {"TheirFileUnderTheLaunchersName", "theirs", "ours"},
    // Their link to a program others run: every process of it would have been ended.
    {"TheirLinkUnderTheLaunchersName", "link", "none"},
    // Their build staged beside root's launcher: root would have installed and started it.
    {"TheirStagedBuild", "ours", "theirs"},
};

INSTANTIATE_TEST_SUITE_P(SharedInstall, PlantedName, ::testing::ValuesIn(kPlanted),
                         [](const auto& info) { return std::string(info.param.name); });

// Their racer, as the other user in `dir`: runs `attempt` (Python, indented as a loop's body, with
// `exe` the launcher's name and `i` the attempt's number; it breaks once it holds the name) again
// and again, until the run has left its marker, for 10 seconds at most.
std::unique_ptr<harness::Lingering> StartRacer(const harness::ScratchDir& dir,
                                               const std::string& attempt,
                                               const std::vector<std::string>& as = kAsOther) {
  const std::string racer =
      "import os, time\n"
      "exe = '" +
      std::string(kExe) +
      "'\n"
      "open('linger.log', 'w').write('up\\n')\n"
      "end = time.time() + 10\n"
      "i = 0\n"
      "while not os.path.exists('done') and time.time() < end:\n"
      "    i += 1\n" +
      attempt;
  std::vector<std::string> prefix = as;
  prefix.insert(prefix.end(), {"/usr/bin/python3", "-c", racer});
  return std::make_unique<harness::Lingering>(dir.path(), "", std::vector<std::string>{}, prefix);
}

// The other user takes the launcher's name in the instant it is free, between the two moves,
// with a rename of a file of their own, again and again; the replacing move then fails, and so
// does the restore. The run starts only what it installed or kept: never their program. A
// directory others can write is no install the run updates at all; this one is root's with
// root's group, which the run takes for root's private group, and the other user is given that
// group as well: what the run checks after the directory still holds where the directory's
// group has a member it cannot see.
TEST(SharedInstall, ANameTakenBetweenTheMovesIsNeverStarted) {
  REQUIRE_ROOT_ON_LINUX();
  const std::vector<std::string> in_roots_group = {"setpriv", "--reuid=65534", "--regid=65534",
                                                   "--groups=0", "--"};
  int theirs_installed = 0;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    harness::ScratchDir dir;
    ASSERT_EQ(chown(dir.path().c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 01775), 0);  // sticky: they can only take a free name
    cases::Place(dir / kExe, "old");
    cases::Place(dir / "Launcher.bin", "new");
    // Their racer: renames a fresh file of theirs onto the launcher's name until it holds it.
    const auto other =
        StartRacer(dir,
                   "    name = '.mine%d' % i\n"
                   "    with open(name, 'w') as f: f.write('#!/bin/sh\\ntouch pwned\\n')\n"
                   "    os.chmod(name, 0o755)\n"
                   "    try:\n"
                   "        os.rename(name, exe)\n"
                   "        break\n"
                   "    except OSError:\n"
                   "        os.unlink(name)\n",
                   in_roots_group);
    ASSERT_TRUE(other->ok());
    const auto run = harness::RunUpdater(dir.path());
    EXPECT_TRUE(other->WaitExit(20000)) << "the racer never took the name";
    harness::SleepMs(20);
    EXPECT_FALSE(harness::PathExists(dir / "pwned")) << "their program was started: " << run.out;
    struct stat st;
    if (lstat((dir / kExe).c_str(), &st) == 0 && st.st_uid == kOther) ++theirs_installed;
    if (testing::Test::HasFailure()) break;
  }
  // How often they won the name: the race was really run.
  std::printf("their file under the launcher's name after %d of 200 runs\n", theirs_installed);
}

// The same race against update.exe under Wine, which does not ask owners: their file is a copy of
// the new build, renamed onto the launcher's name while it is free. A start of it would log the new
// build after a run that reports the new build not moved in; once their file holds the name, the
// run starts nothing, and its first line still reports the backup move it made.
TEST(SharedInstall, ANameTakenBetweenTheMovesIsNeverStartedUnderWine) {
  const auto& t = harness::TheTarget();
  if (!t.wine()) GTEST_SKIP() << "update.exe's own check of what it starts";
  if (geteuid() != 0) GTEST_SKIP() << "runs as root beside another user";
  int won = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    harness::ScratchDir dir;
    MakeShared(dir);
    cases::Place(dir / kExe, "old");
    cases::Place(dir / "Launcher.bin", "new");
    harness::CopyFile(t.new_build, dir / ".theirs", 0755);
    ASSERT_EQ(lchown((dir / ".theirs").c_str(), kOther, kOther), 0);
    const auto other = StartRacer(dir,
                                  "    try:\n"
                                  "        os.rename('.theirs', exe)\n"
                                  "        break\n"
                                  "    except OSError:\n"
                                  "        pass\n");
    ASSERT_TRUE(other->ok());
    const auto run = harness::RunUpdater(dir.path());
    EXPECT_TRUE(other->WaitExit(20000)) << run.out << " exit " << run.exit_code;
    struct stat st;
    const bool theirs = lstat((dir / kExe).c_str(), &st) == 0 && st.st_uid == kOther;
    won += theirs;
    if (theirs) {
      EXPECT_EQ(run.out.rfind("0\r\n-1\r\nCreateProcess failed (", 0), 0u) << run.out;
      EXPECT_EQ(run.exit_code, 0);
    }
    if (run.exit_code == 1) {
      const auto log = harness::WaitLauncherLog(dir.path(), 20000);
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0], cases::LauncherLine(run.out == "0\r\n0\r\n" ? "new" : "old")) << run.out;
    } else {
      harness::SleepMs(200);  // a launcher started would have reported by now
      EXPECT_FALSE(harness::PathExists(dir / "launcher.log")) << run.out;
    }
    if (testing::Test::HasFailure()) break;
  }
  std::printf("their file under the launcher's name after %d of 20 runs\n", won);
}

// A noexec mount passes every mode check and refuses the exec: a build there, reached through a
// link, is not installed, and the previous build keeps running.
TEST(SharedInstall, BuildOnANoexecMountIsNotInstalled) {
  REQUIRE_ROOT_ON_LINUX();
  harness::ScratchDir dir, mnt;
  if (mount("noexec", mnt.path().c_str(), "tmpfs", MS_NOEXEC, "size=4m,mode=0755") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted: " << strerror(errno);
  }
  cases::Place(mnt / "build", "new");
  ASSERT_EQ(chmod((mnt / "build").c_str(), 0755), 0);
  cases::Place(dir / kExe, "old");
  ASSERT_EQ(symlink((mnt / "build").c_str(), (dir / "Launcher.bin").c_str()), 0);
  const auto run = harness::RunUpdater(dir.path());
  umount2(mnt.path().c_str(), MNT_DETACH);
  EXPECT_EQ(run.out, "-1\n-1\n");
  EXPECT_EQ(run.exit_code, 1);
  const auto log = harness::WaitLauncherLog(dir.path(), 20000);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("build=old", 0), 0u) << log[0];
}

// A staged link into /proc (/proc/self/exe names whichever program opens it: the updater itself)
// is not installed.
TEST(SharedInstall, StagedLinkIntoProcIsNotInstalled) {
  if (harness::TheTarget().wine()) GTEST_SKIP() << "Linux's /proc";
  harness::ScratchDir dir;
  cases::Place(dir / kExe, "old");
  ASSERT_EQ(symlink("/proc/self/exe", (dir / "Launcher.bin").c_str()), 0);
  const auto run = harness::RunUpdater(dir.path());
  EXPECT_EQ(run.out, "-1\n-1\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(harness::Listing(dir.path()).at(kExe), "old");
}

}  // namespace
