#include "case_runner.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "harness.h"

namespace cases {

using harness::TheTarget;

namespace {

std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += TheTarget().Newline();
    } else {
      out += c;
    }
  }
  return out;
}

constexpr uid_t kNobody = 65534;

// Hands the tree to the unprivileged user the row runs as.
void GiveToNobody(const std::string& dir) {
  nftw(
      dir.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        return lchown(p, kNobody, kNobody) == 0 ? 0 : 1;
      },
      16, FTW_PHYS);
}

const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups", "--"};

// The scratch directory as a small volume of its own, unmounted when the row ends (before the
// directory goes).
class OwnVolume {
 public:
  explicit OwnVolume(const std::string& dir) : dir_(dir) {
    mounted_ = mount("full", dir.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
  }
  ~OwnVolume() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  OwnVolume(const OwnVolume&) = delete;
  OwnVolume& operator=(const OwnVolume&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_;
};

// Fills the volume `path` is on, with the file `path`, until it has no room left.
void FillVolume(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(65536, 'f');
  for (size_t size = block.size(); size > 0; size /= 2) {
    while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  close(fd);
}

}  // namespace

namespace {

uint32_t U32(const std::string& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
uint64_t U64(const std::string& b, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
uint16_t U16(const std::string& b, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}
void Put16(std::string& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, sizeof v); }
void Put32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, sizeof v); }

bool IsPe(const std::string& b) { return b.compare(0, 2, "MZ") == 0; }

// The program's last loaded part, as [begin, end): its PT_LOAD segment (ELF64) or section (PE)
// whose data ends last in the file.
std::pair<size_t, size_t> LastLoaded(const std::string& b) {
  std::pair<size_t, size_t> last{0, 0};
  if (IsPe(b)) {
    const size_t nt = U32(b, 0x3c);
    const size_t table = nt + 24 + U16(b, nt + 20);
    for (unsigned i = 0; i < U16(b, nt + 6); ++i) {
      const size_t begin = U32(b, table + 40 * i + 20), size = U32(b, table + 40 * i + 16);
      if (size != 0 && begin + size > last.second) last = {begin, begin + size};
    }
  } else {
    const size_t phoff = U64(b, 32);
    for (unsigned i = 0; i < U16(b, 56); ++i) {
      const size_t ph = phoff + U16(b, 54) * i;
      const size_t begin = U64(b, ph + 8), size = U64(b, ph + 32);
      if (U32(b, ph) == 1 && begin + size > last.second) last = {begin, begin + size};
    }
  }
  return last;
}

// The new build as downloads and release tooling hand it over; see Place.
std::string Variant(const std::string& kind) {
  std::string b = harness::ReadFile(TheTarget().new_build);
  const size_t nt = IsPe(b) ? U32(b, 0x3c) : 0;
  const auto [last_begin, last_end] = LastLoaded(b);
  if (kind == "cut:half-last-part") return b.substr(0, (last_begin + last_end) / 2);
  if (kind == "cut:last-byte") return b.substr(0, last_end - 1);
  if (kind.rfind("cut:", 0) == 0) return b.substr(0, std::stoul(kind.substr(4)));
  if (kind == "foreign") {
    // AArch64, or ARM64: a build for another machine, nothing else changed.
    IsPe(b) ? Put16(b, nt + 4, 0xaa64) : Put16(b, 18, 183);
    return b;
  }
  if (kind == "appended") return b + std::string(65536, '\xa5');
  if (kind.rfind("interp:", 0) == 0) {
    // Its program interpreter (PT_INTERP) named anew, relative to where it is started.
    const std::string interp = kind.substr(7);
    const size_t phoff = U64(b, 32);
    for (unsigned i = 0; i < U16(b, 56); ++i) {
      const size_t ph = phoff + U16(b, 54) * i;
      const size_t at = U64(b, ph + 8), size = U64(b, ph + 32);
      if (U32(b, ph) == 3 && interp.size() < size) {
        b.replace(at, size, interp + std::string(size - interp.size(), '\0'));
        return b;
      }
    }
    ADD_FAILURE() << "the new build has no program interpreter to rename";
    return b;
  }
  if (kind == "checksum") {
    Put32(b, nt + 24 + 64, 0x1234567);  // a stale one: no program's is checked
    return b;
  }
  if (kind == "no-image-size") {
    Put32(b, nt + 24 + 56, 0);  // headers whole, yet no loader maps it
    return b;
  }
  if (kind == "signed") {
    // Signed the way the release signs, with a throwaway certificate of the release test's kind.
    harness::ScratchDir keys;
    harness::WriteFile(keys / "unsigned", b);
    const std::string command = "sh '" + std::string(UPDATE_TESTS_DIR) + "/sign_exe.sh' '" +
                                keys.path() + "/unsigned' '" + keys.path() + "/signed'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return harness::ReadFile(keys / "signed");
  }
  ADD_FAILURE() << "no variant " << kind;
  return b;
}

const char* const kVariants[] = {"cut:",          "foreign", "appended", "checksum",
                                 "no-image-size", "signed",  "interp:"};

}  // namespace

void Place(const std::string& path, const std::string& layout) {
  for (const char* variant : kVariants) {
    if (layout.rfind(variant, 0) == 0) {
      const std::string bytes = Variant(layout);
      harness::NameContent(layout, bytes);
      harness::WriteFile(path, bytes, 0644);  // as a download leaves it
      return;
    }
  }
  if (layout.rfind("sparse-tail:", 0) == 0) {
    // The new build, then a hole up to that size: what a large real build costs to move.
    harness::CopyFile(TheTarget().new_build, path, 0644);
    ASSERT_EQ(truncate(path.c_str(), std::stoll(layout.substr(12))), 0);
    return;
  }
  if (layout.rfind("link:", 0) == 0) {
    ASSERT_EQ(symlink(layout.substr(5).c_str(), path.c_str()), 0) << path;
    return;
  }
  if (layout.rfind("hardlink:", 0) == 0) {
    const std::string dir = path.substr(0, path.rfind('/') + 1);
    ASSERT_EQ(link((dir + layout.substr(9)).c_str(), path.c_str()), 0) << path;
    return;
  }
  if (layout.rfind("sparse:", 0) == 0) {
    harness::WriteFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), std::stoll(layout.substr(7))), 0);
    return;
  }
  std::string kind = layout;
  mode_t mode = 0;
  if (const auto at = layout.find('@'); at != std::string::npos) {
    kind = layout.substr(0, at);
    mode = static_cast<mode_t>(std::stoul(layout.substr(at + 1), nullptr, 8));
  }
  const auto& t = TheTarget();
  if (kind == "old64" || kind == "new64") {
    const std::string& build = kind == "old64" ? t.old64 : t.new64;
    harness::NameContent(kind, harness::ReadFile(build));
    harness::CopyFile(build, path, mode ? mode : 0755);
  } else if (kind == "dir") {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  } else if (kind == "old") {
    harness::CopyFile(t.old_build, path, mode ? mode : 0755);
  } else if (kind == "new") {
    harness::CopyFile(t.new_build, path, mode ? mode : 0644);  // as a download leaves it
  } else if (kind == "empty") {
    harness::WriteFile(path, "", mode ? mode : 0644);
  } else {
    ASSERT_EQ(kind.rfind("text:", 0), 0u) << layout;
    harness::WriteFile(path, kind.substr(5), mode ? mode : 0644);
  }
}

std::unique_ptr<harness::Lingering> StartUpdateScenario(const harness::ScratchDir& dir,
                                                        bool older_backup) {
  Place(dir / kExe, "old");
  Place(dir / "Launcher.bin", "new");
  if (older_backup) Place(dir / "Launcher.bk", "text:older");
  auto launcher = std::make_unique<harness::Lingering>(dir.path(), dir / kExe,
                                                       std::vector<std::string>{"--linger"});
  EXPECT_TRUE(launcher->ok());
  return launcher;
}

namespace {

// What a row sets up and keeps for the checks: its directories, the volume it may fill, the staged
// build's inode before the run, and the processes it started.
struct Scene {
  harness::ScratchDir dir, elsewhere, decoy, other_install;
  std::unique_ptr<OwnVolume> volume;
  struct stat staged {};
  std::unique_ptr<harness::Lingering> other_installs_launcher, other_case, holder, writer;
  std::vector<std::unique_ptr<harness::Lingering>> running;
};

// The files before the run, as the row lays them out.
void ArrangeFiles(const Case& c, Scene& s) {
  if (c.full_volume) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a volume needs root";
    s.volume = std::make_unique<OwnVolume>(s.dir.path());
    ASSERT_TRUE(s.volume->mounted()) << "cannot mount a tmpfs: " << strerror(errno);
  }
  // Hard links last, once the files they name are there.
  for (const bool links : {false, true}) {
    for (const auto& [name, layout] : c.before) {
      if ((layout.rfind("hardlink:", 0) == 0) == links) Place(s.dir / name, layout);
    }
  }
  // The started launcher cannot create its report in a read-only directory, but can append to it.
  if (c.readonly_dir) harness::WriteFile(s.dir / "launcher.log", "", 0666);
  if (!c.hidden.empty()) {
    const std::string attrib = "cd '" + s.dir.path() + "' && wine attrib +h '" + c.hidden + "'";
    ASSERT_EQ(std::system(attrib.c_str()), 0) << attrib;
  }
  if (c.as_user) GiveToNobody(s.dir.path());
  // Another user's launcher reports it is up where it may write: the install's directory stays
  // root's alone, or the run would update nothing in it.
  if (!c.launcher_user.empty()) chmod(s.elsewhere.path().c_str(), 0777);
  if (c.staged_moved_in_place) {
    ASSERT_EQ(stat((s.dir / "Launcher.bin").c_str(), &s.staged), 0);
  }
}

// The processes running as the run starts: other installs' and other names' launchers first, then
// this install's, then the holder and the writer of a staged file.
void ArrangeProcesses(const Case& c, Scene& s) {
  const auto& t = TheTarget();
  // Started first: natively the lowest pid, the first a walk would find.
  if (c.other_install_running) {
    harness::CopyFile(t.old_build, s.other_install / kExe, 0755);
    s.other_installs_launcher = std::make_unique<harness::Lingering>(
        s.other_install.path(), s.other_install / kExe, std::vector<std::string>{"--linger"});
    ASSERT_TRUE(s.other_installs_launcher->ok());
  }
  for (int i = 0; i < c.running; ++i) {
    const std::vector<std::string> args =
        c.exits_after_ms
            ? std::vector<std::string>{"--exit-after", std::to_string(c.exits_after_ms)}
            : std::vector<std::string>{"--linger"};
    s.running.push_back(std::make_unique<harness::Lingering>(
        c.launcher_user.empty() ? s.dir.path() : s.elsewhere.path(), s.dir / kExe, args,
        c.launcher_user.empty() ? std::vector<std::string>{} : kAsNobody));
    ASSERT_TRUE(s.running.back()->ok());
  }
  if (c.other_case_running) {
    harness::CopyFile(t.old_build, s.elsewhere / "korvanix launcher 2.0.exe", 0755);
    s.other_case = std::make_unique<harness::Lingering>(s.elsewhere.path(),
                                                        s.elsewhere / "korvanix launcher 2.0.exe",
                                                        std::vector<std::string>{"--linger"});
    ASSERT_TRUE(s.other_case->ok());
  }
  if (!c.held.empty()) {
    harness::CopyFile(t.old_build, s.elsewhere / "holder.exe", 0755);
    s.holder = std::make_unique<harness::Lingering>(s.dir.path(), s.elsewhere / "holder.exe",
                                                    std::vector<std::string>{"--hold", c.held});
    ASSERT_TRUE(s.holder->ok());
  }
  if (!c.written.empty()) {
    harness::CopyFile(t.old_build, s.elsewhere / "writer.exe", 0755);
    s.writer = std::make_unique<harness::Lingering>(s.dir.path(), s.elsewhere / "writer.exe",
                                                    std::vector<std::string>{"--write", c.written});
    ASSERT_TRUE(s.writer->ok());
  }
}

// The run itself, with the row's arguments, environment and faults.
harness::RunResult Act(const Case& c, Scene& s) {
  const auto& t = TheTarget();
  harness::RunOptions opt;
  opt.args = c.args;
  opt.env = c.env;
  if (c.decoy_on_path) {
    harness::CopyFile(t.old_build, s.decoy / kExe, 0755);
    opt.env.push_back("PATH=" + s.decoy.path() + ":" + std::getenv("PATH"));
  }
  if (c.leak_fd) opt.leaked_fd = 7;
  if (c.as_user) opt.prefix = kAsNobody;
  if (c.readonly_dir) chmod(s.dir.path().c_str(), 0555);
  if (c.hold_start) harness::WriteFile(s.dir / "hold", "");
  if (c.full_volume) FillVolume(s.dir / "filler");
  // Under Wine the injector runs update.exe, with its faults and the real-Windows refusals.
  const bool win32_injected =
      t.wine() && (!c.inject.empty() || c.windows_refusals || c.job_without_breakaway);
  if (win32_injected) {
    for (const auto& injection : c.inject) opt.args.push_back("--fault=" + injection);
    if (c.windows_refusals) opt.args.push_back("--windows");
    if (c.job_without_breakaway) opt.args.push_back("--job-without-breakaway");
    opt.args.push_back("--");
    opt.args.push_back(harness::WindowsPath(t.updater));
  } else if (!c.inject.empty()) {
    opt.prefix = {"strace", "-qqq", "-o", "/dev/null"};
    for (const auto& injection : c.inject) opt.prefix.push_back("-einject=" + injection);
    opt.env.push_back("ASAN_OPTIONS=detect_leaks=0");  // LeakSanitizer cannot run under ptrace
  }

  // An unprivileged run may not reach the build tree (a checkout under a private home): it runs a
  // copy in a scratch directory of its own.
  std::string updater = win32_injected ? t.injector : t.updater;
  if (c.as_user) {
    updater = s.elsewhere / "update";
    harness::CopyFile(t.updater, updater, 0755);
  }
  return harness::Run(updater, s.dir.path(), opt);
}

// What the run printed, and how it ended.
void CheckOutput(const Case& c, const harness::RunResult& result) {
  const auto& t = TheTarget();
  EXPECT_EQ(result.out, Crlf(c.out_wine != "-" && t.wine() ? c.out_wine : c.out));
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, c.exit);
  if (!t.wine()) {
    EXPECT_EQ(result.err, "");  // Wine itself may talk on stderr
  }
}

// The launcher the run started, if the row expects one, and how it was started.
void CheckStartedLauncher(const Case& c, Scene& s) {
  if (c.hold_start) {
    // The updater has exited; its launcher is still waiting, and reports once let go.
    harness::SleepMs(100);
    EXPECT_FALSE(harness::PathExists(s.dir / "launcher.log"));
    if (c.full_volume) unlink((s.dir / "filler").c_str());  // room for the launcher's report
    harness::WriteFile(s.dir / "go", "");
  }
  if (!c.started.empty()) {
    const auto log = harness::WaitLauncherLog(s.dir.path(), 20000);
    EXPECT_EQ(log, std::vector<std::string>{LauncherLine(c.started)});
  } else {
    harness::SleepMs(200);
    EXPECT_FALSE(harness::PathExists(s.dir / "launcher.log"))
        << harness::ReadFile(s.dir / "launcher.log");
  }
}

// The files after the run.
void CheckFiles(const Case& c, Scene& s) {
  const bool modes = !TheTarget().wine();
  if (c.hold_start) {
    unlink((s.dir / "hold").c_str());
    unlink((s.dir / "go").c_str());
  }
  if (c.readonly_dir) chmod(s.dir.path().c_str(), 0755);
  if (c.staged_moved_in_place) {
    struct stat now {};
    ASSERT_EQ(stat((s.dir / kExe).c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, s.staged.st_ino) << "the staged build was copied, not moved";
  }

  // Natively the listing shows modes; unless a row names one, the mode is not compared.
  const Files& after = c.after;
  auto listing = harness::Listing(s.dir.path(), modes);
  if (modes) {
    for (auto& [name, kind] : listing) {
      const auto at = kind.find('@');
      const auto it = after.find(name);
      if (at != std::string::npos && it != after.end() &&
          it->second.find('@') == std::string::npos) {
        kind.erase(at);
      }
    }
  }
  EXPECT_EQ(listing, after);
}

// Which launchers the run ended, and which it left running.
void CheckLaunchers(const Case& c, Scene& s) {
  const auto& t = TheTarget();
  if (!c.exits_after_ms) {
    // The run waits for the ends it asked for; the test's own reaper may lag behind.
    auto ended = [&] {
      int n = 0;
      for (const auto& r : s.running) n += r->Exited() ? 1 : 0;
      return n;
    };
    harness::WaitUntil(10000, [&] { return ended() >= c.terminated; });
    EXPECT_EQ(ended(), c.terminated);
    for (size_t i = 0; i < s.running.size(); ++i) {
      if (s.running[i]->Exited()) {
        EXPECT_TRUE(s.running[i]->Terminated()) << s.running[i]->status();
      }
      // Natively the ones an unprivileged run cannot see are the last ones started.
      if (!t.wine()) {
        EXPECT_EQ(s.running[i]->Exited(), static_cast<int>(i) < c.terminated) << i;
      }
    }
  }
  if (s.other_case) {
    EXPECT_FALSE(s.other_case->Exited());
  }
  if (s.other_installs_launcher) {
    EXPECT_FALSE(s.other_installs_launcher->Exited()) << "another install's launcher was ended";
  }
}

}  // namespace

std::string LauncherLine(const std::string& build) {
  return "build=" + build +
         " args=0 fds=" + (TheTarget().wine() ? "- signals=-" : "0,1,2 signals=default");
}

void RunCase(const Case& c) {
  const auto& t = TheTarget();
  if ((c.on == On::kLinux && t.wine()) || (c.on == On::kWine && !t.wine())) {
    GTEST_SKIP() << c.why_not_elsewhere;
  }
  const bool other_user = c.as_user || !c.launcher_user.empty();
  if (other_user && t.wine()) GTEST_SKIP() << "the Wine prefix is root's: Wine runs as its owner";
  if (other_user && geteuid() != 0) GTEST_SKIP() << "only root can run as another user";
  Scene s;
  ArrangeFiles(c, s);
  if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return;
  ArrangeProcesses(c, s);
  if (::testing::Test::HasFatalFailure()) return;
  const auto result = Act(c, s);
  CheckOutput(c, result);
  CheckStartedLauncher(c, s);
  CheckFiles(c, s);
  if (::testing::Test::HasFatalFailure()) return;
  CheckLaunchers(c, s);
}

}  // namespace cases
