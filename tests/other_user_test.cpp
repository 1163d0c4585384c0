// A second local user, made for this suite and removed after it, against runs as root and as that
// user: an install whose directory another user can change is never updated, whatever they plant
// and whenever (the run held by the fault injector right after its first checks, where the names
// were once swapped), whatever the sysctls; an ordinary install still is.
#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "case_runner.h"
#include "harness.h"

namespace {

using cases::kExe;

constexpr uid_t kThird = 65534;  // nobody: a user whose programs a planted link could name

// The second user: a name and number of their own, and a private group of that number, as useradd
// makes one under USERGROUPS_ENAB.
struct SecondUser {
  std::string name;
  unsigned id = 0;
  std::vector<std::string> as() const {
    return {"setpriv", "--reuid=" + std::to_string(id), "--regid=" + std::to_string(id),
            "--clear-groups", "--"};
  }
};
SecondUser the_user;

bool Sh(const std::string& command) { return std::system(command.c_str()) == 0; }

class OtherUser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (harness::TheTarget().wine() || geteuid() != 0) return;
    for (unsigned id = 42000 + static_cast<unsigned>(getpid() % 1000); id < 43000; ++id) {
      if (getpwuid(id) != nullptr || getgrgid(id) != nullptr) continue;
      const std::string name = "upd" + std::to_string(id);
      if (!Sh("groupadd -g " + std::to_string(id) + " " + name + " 2>/dev/null")) continue;
      if (!Sh("useradd -M -N -s /usr/sbin/nologin -u " + std::to_string(id) + " -g " +
              std::to_string(id) + " " + name + " 2>/dev/null")) {
        Sh("groupdel " + name);
        continue;
      }
      the_user = {name, id};
      return;
    }
  }
  static void TearDownTestSuite() {
    if (the_user.id == 0) return;
    Sh("userdel " + the_user.name + " 2>/dev/null");
    Sh("groupdel " + the_user.name + " 2>/dev/null");
    the_user = {};
  }
  void SetUp() override {
    if (harness::TheTarget().wine()) GTEST_SKIP() << "Linux's owners";
    if (geteuid() != 0) GTEST_SKIP() << "makes a second local user";
    if (the_user.id == 0) GTEST_SKIP() << "no second user could be made";
    ASSERT_FALSE(harness::TheTarget().injector.empty()) << "--injector is needed";
  }
};

// Runs the shell `script` in `dir` as the second user; true when it exits with 0.
bool AsThem(const std::string& dir, const std::string& script) {
  harness::RunOptions opt;
  opt.prefix = the_user.as();
  opt.args = {"-c", script};
  const auto run = harness::Run("/bin/sh", dir, opt);
  return run.exit_code == 0;
}

void Give(const std::string& path, unsigned user) {
  ASSERT_EQ(lchown(path.c_str(), user, user), 0) << path;
}

// A sysctl of fs.*, set for a scope and put back at its end.
class Sysctl {
 public:
  Sysctl(const std::string& name, const std::string& value) : path_("/proc/sys/fs/" + name) {
    old_ = harness::ReadFile(path_);
    ok_ = WriteValue(value);
  }
  ~Sysctl() { WriteValue(old_); }
  Sysctl(const Sysctl&) = delete;
  Sysctl& operator=(const Sysctl&) = delete;
  bool ok() const { return ok_; }

 private:
  bool WriteValue(const std::string& value) {
    FILE* f = fopen(path_.c_str(), "we");
    if (f == nullptr) return false;
    const bool written = fputs(value.c_str(), f) >= 0;
    return fclose(f) == 0 && written;
  }
  std::string path_, old_;
  bool ok_ = false;
};

// Their program: whoever starts it leaves "pwned" in its directory.
constexpr char kTheirProgram[] = "#!/bin/sh\ntouch pwned\n";
// A Makefile, for a root-owned `make` planted as a build: root running it runs their recipe.
constexpr char kTheirMakefile[] = "all:\n\ttouch pwned\n";

// A run of the updater in `dir`, held where `hold` (the injector's CALL:N) is entered until
// `attack` has run; an updater that never gets there (it refused the install first) just runs.
harness::RunResult RunHeldFor(const std::string& dir, const std::string& hold,
                              const std::function<void()>& attack) {
  harness::ScratchDir gates;
  const std::string gate = gates / "go";
  harness::RunOptions opt;
  opt.prefix = {harness::TheTarget().injector, "--fault=" + hold + ":hold=" + gate, "--"};
  opt.deadline_ms = 60000;
  harness::RunResult run;
  std::atomic<bool> ended{false};
  std::thread updater([&] {
    run = harness::RunUpdater(dir, opt);
    ended = true;
  });
  harness::WaitUntil(20000, [&] { return ended || harness::PathExists(gate + ".held"); });
  if (!ended) attack();
  harness::WriteFile(gate, "");
  updater.join();
  return run;
}

// What a run that may not update its install leaves: no line, status 0, the install's own names
// as they were, nothing of theirs run, the third user's program still running.
void ExpectUntouched(const harness::RunResult& run, const std::string& dir,
                     const std::map<std::string, std::string>& ours) {
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.exit_code, 0);
  const auto now = harness::Listing(dir);
  for (const auto& [name, held] : ours) {
    EXPECT_EQ(now.count(name) ? now.at(name) : "absent", held) << name;
  }
  EXPECT_EQ(now.count("done"), 0u) << "a marker was made";
  harness::SleepMs(50);  // a program started would have left its mark by now
  EXPECT_FALSE(harness::PathExists(dir + "/pwned")) << "their program was run as root";
  EXPECT_FALSE(harness::PathExists(dir + "/launcher.log")) << "a launcher was started";
}

// The install as another user can change it: a shared group that can write it (2775, the group
// theirs), or a sticky directory anyone can write (1777).
void Share(const harness::ScratchDir& dir, bool sticky) {
  ASSERT_EQ(chown(dir.path().c_str(), 0, sticky ? 0 : the_user.id), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), sticky ? 01777 : 02775), 0);
}

// 1. A staged link, planted once the run has checked the names: `make` as the build, their
// Makefile beside it. In a group-writable install whatever protected_symlinks says.
TEST_F(OtherUser, StagedLinkPlantedAfterTheChecksIsNeverInstalled) {
  if (!harness::PathExists("/usr/bin/make")) GTEST_SKIP() << "no /usr/bin/make";
  harness::ScratchDir dir;
  Share(dir, false);
  cases::Place(dir / kExe, "old");
  const auto run = RunHeldFor(dir.path(), "openat:2", [&] {
    EXPECT_TRUE(AsThem(dir.path(), "printf '" + std::string(kTheirMakefile) +
                                       "' > Makefile && ln -s /usr/bin/make Launcher.bin"));
  });
  ExpectUntouched(run, dir.path(), {{kExe, "old"}, {"Launcher.bk", "absent"}});
}

// 2. Their link under the free launcher name of a new install, to a program the third user runs:
// none of its processes may be ended.
TEST_F(OtherUser, LinkUnderAFreeLauncherNameEndsNothing) {
  harness::ScratchDir dir, elsewhere;
  Share(dir, false);
  cases::Place(dir / "Launcher.bin", "new");
  harness::CopyFile(harness::TheTarget().old_build, elsewhere / "sshd", 0755);
  ASSERT_EQ(chmod(elsewhere.path().c_str(), 0777), 0);  // for its "up" line
  harness::Lingering victim(elsewhere.path(), elsewhere / "sshd", {"--linger"},
                            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  ASSERT_TRUE(victim.ok());
  const auto run = RunHeldFor(dir.path(), "openat:2", [&] {
    EXPECT_TRUE(AsThem(dir.path(), "ln -s '" + elsewhere / "sshd" + "' '" + kExe + "'"));
  });
  EXPECT_FALSE(victim.Exited()) << "the third user's program was ended: " << run.out;
  ExpectUntouched(run, dir.path(), {{"Launcher.bin", "new"}});
}

// 3. A full volume, with Debian's sysctls: in a sticky tmpfs install they fill it and rename a
// file of theirs onto the free launcher name. A run that moves nothing must not start it.
TEST_F(OtherUser, FullVolumeWithDebiansDefaultsStartsNothingOfTheirs) {
  harness::ScratchDir dir;
  if (mount("full", dir.path().c_str(), "tmpfs", 0, "size=256k,mode=1777") != 0) {
    GTEST_SKIP() << "no tmpfs can be mounted: " << strerror(errno);
  }
  {
    std::vector<std::unique_ptr<Sysctl>> debian;
    for (const char* name :
         {"protected_symlinks", "protected_hardlinks", "protected_regular", "protected_fifos"}) {
      debian.push_back(std::make_unique<Sysctl>(name, "1"));
      ASSERT_TRUE(debian.back()->ok()) << name;
    }
    cases::Place(dir / "Launcher.bin", "new");
    const auto run = RunHeldFor(dir.path(), "openat:2", [&] {
      EXPECT_TRUE(AsThem(dir.path(), "printf '" + std::string(kTheirProgram) +
                                         "' > .p && chmod 755 .p && "
                                         "(cat /dev/zero > fill 2>/dev/null; true) && mv .p '" +
                                         kExe + "'"));
    });
    ExpectUntouched(run, dir.path(), {{"Launcher.bin", "new"}});
  }
  umount2(dir.path().c_str(), MNT_DETACH);
}

// 4. A group-writable install: their program renamed over the launcher once the names were
// checked (a restart run), or over the staged build as the backup move is made (the swap would
// move it in, and root's new build would be gone).
struct Swap {
  const char* name;
  bool staged;       // a build is staged
  const char* hold;  // where the run is held while they rename
  const char* onto;  // the name their program is renamed onto
};

void PrintTo(const Swap& s, std::ostream* os) { *os << s.name; }

class GroupWritable : public OtherUser, public ::testing::WithParamInterface<Swap> {};

TEST_P(GroupWritable, NameSwappedByAGroupMemberIsNeverStartedNorMovedIn) {
  const Swap& s = GetParam();
  harness::ScratchDir dir;
  Share(dir, false);
  cases::Place(dir / kExe, "old");
  if (s.staged) cases::Place(dir / "Launcher.bin", "new");
  const auto run = RunHeldFor(dir.path(), s.hold, [&] {
    EXPECT_TRUE(AsThem(dir.path(), "printf '" + std::string(kTheirProgram) +
                                       "' > .p && chmod 755 .p && mv -f .p '" + s.onto + "'"));
  });
  std::map<std::string, std::string> ours = {{"Launcher.bk", "absent"}};
  if (s.staged) {
    ours[kExe] = "old";
  } else {
    ours["Launcher.bin"] = "absent";
  }
  ExpectUntouched(run, dir.path(), ours);
}

const Swap kSwaps[] = {
    {"OntoTheLauncherInARestartRun", false, "openat:2", kExe},
    {"OntoTheStagedBuildAsTheBackupMoveIsMade", true, "rename:1", "Launcher.bin"},
};

INSTANTIATE_TEST_SUITE_P(OtherUser, GroupWritable, ::testing::ValuesIn(kSwaps),
                         [](const auto& info) { return std::string(info.param.name); });

// 5. Hard links, with protected_hardlinks at 0 (the kernel's own default): a link of root's
// program staged as the build, or of root's absolute link to a program the third user runs under
// the launcher's name. No race: they are there before the run.
TEST_F(OtherUser, HardLinksOfRootsFilesAreNotRoots) {
  if (!harness::PathExists("/usr/bin/make")) GTEST_SKIP() << "no /usr/bin/make";
  const Sysctl hardlinks("protected_hardlinks", "0");
  ASSERT_TRUE(hardlinks.ok());
  harness::ScratchDir elsewhere;  // root's, on the install's file system
  harness::CopyFile("/usr/bin/make", elsewhere / "make", 0755);
  harness::CopyFile(harness::TheTarget().old_build, elsewhere / "sshd", 0755);
  ASSERT_EQ(symlink((elsewhere / "sshd").c_str(), (elsewhere / "link").c_str()), 0);
  const std::string victim_dir = elsewhere / "victim";
  ASSERT_EQ(mkdir(victim_dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(victim_dir.c_str(), 0777), 0);
  harness::Lingering victim(victim_dir, elsewhere / "sshd", {"--linger"},
                            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  ASSERT_TRUE(victim.ok());
  {
    SCOPED_TRACE("root's make staged");
    harness::ScratchDir dir;
    Share(dir, true);
    cases::Place(dir / kExe, "old");
    ASSERT_TRUE(AsThem(dir.path(), "printf '" + std::string(kTheirMakefile) +
                                       "' > Makefile && ln '" + elsewhere / "make" +
                                       "' Launcher.bin"));
    ExpectUntouched(harness::RunUpdater(dir.path()), dir.path(),
                    {{kExe, "old"}, {"Launcher.bk", "absent"}});
  }
  {
    SCOPED_TRACE("root's link under the launcher's name");
    harness::ScratchDir dir;
    Share(dir, true);
    ASSERT_TRUE(AsThem(dir.path(), "ln -P '" + elsewhere / "link" + "' '" + kExe + "'"));
    const auto run = harness::RunUpdater(dir.path());
    EXPECT_FALSE(victim.Exited()) << "the third user's program was ended: " << run.out;
    ExpectUntouched(run, dir.path(), {{"Launcher.bk", "absent"}});
  }
}

// The directory decides, for the run's own user and for root: who owns it, its mode, its ACL. A
// refused install is left as it was, its launcher running; an accepted one is updated.
struct Shape {
  const char* name;
  bool users;          // the directory and its files are the second user's, who runs the update
  bool private_group;  // its group is its owner's own (else the other one's: theirs, or root's)
  mode_t mode;
  bool acl_for_them;  // an ACL entry gives the second user write (a directory of root's)
  bool updated;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

class DirectoryShape : public OtherUser, public ::testing::WithParamInterface<Shape> {};

// An access ACL of user::rwx, user:ID:rwx, group::r-x, mask::rwx, other::r-x.
std::string AclGivingWriteTo(unsigned id) {
  std::string acl("\x02\0\0\0", 4);
  auto entry = [&](unsigned tag, unsigned perm, unsigned who) {
    for (unsigned v : {tag, perm}) acl += {static_cast<char>(v), static_cast<char>(v >> 8)};
    for (int i = 0; i < 4; ++i) acl += static_cast<char>(who >> 8 * i);
  };
  entry(0x01, 7, ~0u);
  entry(0x02, 7, id);
  entry(0x04, 5, ~0u);
  entry(0x10, 7, ~0u);
  entry(0x20, 5, ~0u);
  return acl;
}

TEST_P(DirectoryShape, DecidesWhetherTheInstallIsUpdated) {
  const Shape& s = GetParam();
  harness::ScratchDir dir;
  const unsigned owner = s.users ? the_user.id : 0;
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  Give(dir / kExe, owner);
  Give(dir / "Launcher.bin", owner);
  const unsigned other_group = s.users ? 0 : the_user.id;
  ASSERT_EQ(chown(dir.path().c_str(), owner, s.private_group ? owner : other_group), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), s.mode), 0);
  if (s.acl_for_them) {
    const std::string acl = AclGivingWriteTo(the_user.id);
    if (setxattr(dir.path().c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
      GTEST_SKIP() << "no ACL here: " << strerror(errno);
    }
  }
  const std::vector<std::string> as_owner = s.users ? the_user.as() : std::vector<std::string>{};
  harness::Lingering launcher(dir.path(), dir / kExe, {"--linger"}, as_owner);
  ASSERT_TRUE(launcher.ok());
  harness::RunOptions opt;
  opt.prefix = as_owner;
  const auto run = harness::RunUpdater(dir.path(), opt);
  if (!s.updated) {
    EXPECT_FALSE(launcher.Exited()) << "a launcher of a refused install was ended";
    ExpectUntouched(run, dir.path(), {{kExe, "old"}, {"Launcher.bin", "new"}});
    return;
  }
  EXPECT_EQ(run.out, "0\n0\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(launcher.WaitExit(5000));
  const auto log = harness::WaitLauncherLog(dir.path(), 20000);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], cases::LauncherLine("new"));
  EXPECT_EQ(harness::Listing(dir.path()), cases::kSwapped);
}

const Shape kShapes[] = {
    // What must keep working.
    {"UsersOwn755", true, true, 0755, false, true},
    {"UsersOwn775WithTheirPrivateGroup", true, true, 0775, false, true},
    {"RootsOwn755RunByRoot", false, true, 0755, false, true},
    // What another user can change.
    {"UsersOwn775WithRootsGroup", true, false, 0775, false, false},
    {"RootsOwn2775WithTheirGroup", false, false, 02775, false, false},
    {"RootsOwnSticky1777", false, true, 01777, false, false},
    {"RootsOwn1733", false, true, 01733, false, false},
    {"RootsOwn755WithAnAclGivingThemWrite", false, true, 0755, true, false},
};

INSTANTIATE_TEST_SUITE_P(OtherUser, DirectoryShape, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// Run by root, an install of the second user's is theirs to change: root updates nothing there.
TEST_F(OtherUser, AnotherUsersInstallIsNotRootsToUpdate) {
  harness::ScratchDir dir;
  cases::Place(dir / kExe, "old");
  cases::Place(dir / "Launcher.bin", "new");
  ASSERT_EQ(chown(dir.path().c_str(), the_user.id, the_user.id), 0);
  ExpectUntouched(harness::RunUpdater(dir.path()), dir.path(),
                  {{kExe, "old"}, {"Launcher.bin", "new"}});
}

}  // namespace
