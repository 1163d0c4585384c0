// The library against the real updater: a C launcher built on it (launcher.c, in an old and a new
// build) stages a build, hands over, is ended by the updater, and the build the updater starts
// tells the outcome; every failure names its code and leaves no staged build. Result by CTest in a
// PID namespace of its own (sdk/CMakeLists.txt), given
//   KUPD_UPDATER  the updater      KUPD_LOCKER    a program that holds the lock: PROG --lock DIR
//   KUPD_INJECTOR syscall_fault, to fail the updater's second move (put back); under Wine,
//                 win32_fault.exe, with win32_fault.dll beside it
//   KUPD_OLD, KUPD_NEW  the launcher's two builds
//   KUPD_WINE     wine, to run Windows builds of the launcher and the updater (update.exe) under
//                 it
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvanix_update.h"

namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool UnderWine() { return !Env("KUPD_WINE").empty(); }

std::string UpdaterName() { return UnderWine() ? "update.exe" : KUPD_UPDATER_NAME; }

// A path as the launcher takes it: under Wine, through its Z: drive.
std::string Arg(const fs::path& path) {
  if (!UnderWine()) return path.string();
  std::string windows = "Z:" + path.string();
  for (char& c : windows) c = c == '/' ? '\\' : c;
  return windows;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<none>";
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string Sha(const fs::path& path) {
  // The library's own hash would prove nothing: sha256sum's.
  std::string command = "sha256sum '" + path.string() + "'";
  FILE* p = popen(command.c_str(), "r");
  char hex[65] = {};
  if (!p || fscanf(p, "%64s", hex) != 1) hex[0] = 0;
  if (p) pclose(p);
  return hex;
}

void WaitFor(const std::function<bool()>& condition, int seconds, const std::string& what) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "timed out: " << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct Result {
  std::string out;  // its output, the last newline removed
  int status;       // its exit status, or 128 + the signal that ended it
};

// Runs `program args` in `dir`, its output read to the end, with `env` added (NAME=VALUE).
Result Launch(const fs::path& dir, std::vector<std::string> args,
              const std::vector<std::string>& env = {}) {
  int out[2];
  if (pipe(out) != 0) return {"<pipe>", -1};
  std::string exe = (dir / KUPD_LAUNCHER_NAME).string();
  std::string wine = Env("KUPD_WINE");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    if (chdir(dir.c_str()) != 0) _exit(120);
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    if (!wine.empty()) argv.push_back(wine.data());
    argv.push_back(exe.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(121);
  }
  close(out[1]);
  std::string text;
  char block[256];
  for (ssize_t n; (n = read(out[0], block, sizeof block)) > 0;) text.append(block, size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A Windows program's lines end in \r\n.
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return {text, WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status)};
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class RealUpdater : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("KUPD_UPDATER").empty()) GTEST_SKIP() << "KUPD_UPDATER names no updater";
    char pattern[] = "/tmp/sdk-c-XXXXXX";
    std::string base = (fs::temp_directory_path() / "sdk-c-XXXXXX").string();
    scratch_ = mkdtemp(base.data()) ? fs::path(base) : fs::path(mkdtemp(pattern));
    old_ = Read(Env("KUPD_OLD"));
    new_ = Read(Env("KUPD_NEW"));
    new_download_ = Download("new", new_);
  }
  void TearDown() override {
    if (!scratch_.empty()) fs::remove_all(scratch_);
  }

  fs::path Download(const std::string& name, const std::string& data) {
    Write(scratch_ / name, data);
    return scratch_ / name;
  }

  fs::path Install() {
    fs::path app = scratch_ / ("app" + std::to_string(installs_++));
    fs::create_directory(app);
    fs::copy_file(Env("KUPD_OLD"), app / KUPD_LAUNCHER_NAME);
    fs::copy_file(Env("KUPD_UPDATER"), app / UpdaterName());
    return app;
  }

  // The build the updater started has told the outcome, in launcher.log.
  std::string StartedSaid(const fs::path& app) {
    std::string said;
    WaitFor(
        [&] {
          return (said = Read(app / "launcher.log")) != "<none>" && !said.empty() &&
                 said.back() == '\n';
        },
        20, "the started build's line");
    said.erase(std::remove(said.begin(), said.end(), '\r'), said.end());
    said.pop_back();
    fs::remove(app / "launcher.log");
    return said;
  }

  // The launcher stayed after its hand-over, and the updater ended it (natively by SIGKILL): it
  // never got to say "not-ended". It may be ended before it says "handed-over".
  void EndedByTheUpdater(const Result& r) {
    EXPECT_TRUE(r.out == "handed-over" || r.out.empty()) << "not ended by the updater: " << r.out;
    if (!UnderWine()) {
      EXPECT_EQ(r.status, 128 + SIGKILL);
    }
  }

  void HandedOver(const Result& r) {
    EXPECT_TRUE(r.out == "handed-over" || r.out == "decision=hand-over" ||
                r.status == 128 + SIGKILL)
        << r.out << " " << r.status;
  }

  fs::path scratch_;
  std::string old_, new_;
  fs::path new_download_;
  int installs_ = 0;
};

TEST_F(RealUpdater, AppliedEndsTheLauncherAndTheNewBuildSaysSo) {
  fs::path app = Install();
  EndedByTheUpdater(Launch(app, {"update", Arg(new_download_), Sha(new_download_), "2.0", "stay"}));
  EXPECT_EQ(StartedSaid(app), "outcome=applied staged=2.0 output=0,0");
  EXPECT_EQ(Read(app / KUPD_LAUNCHER_NAME), new_);
  EXPECT_EQ(Read(app / "Launcher.bk"), old_);
  EXPECT_EQ(Names(app),
            (std::vector<std::string>{KUPD_LAUNCHER_NAME, "Launcher.bk", UpdaterName()}));
}

TEST_F(RealUpdater, RefusedBuildsStayStagedAndAreHandedOverAgain) {
  for (const auto& [what, data] :
       {std::pair<std::string, std::string>{"truncated", new_.substr(0, 4096)},
        {"error-page", "<html><body>502 Bad Gateway</body></html>\n"}}) {
    SCOPED_TRACE(what);
    fs::path app = Install();
    fs::path bad = Download(what, data);
    EndedByTheUpdater(Launch(app, {"update", Arg(bad), Sha(bad), "2.0", "stay"}));
    EXPECT_EQ(StartedSaid(app), "outcome=refused staged=2.0 output=-1,-1");
    EXPECT_EQ(Read(app / KUPD_LAUNCHER_NAME), old_);
    kupd_decision decision;
    ASSERT_EQ(kupd_retry_decision(app.c_str(), KUPD_LOCK_WAIT_MS, &decision), KUPD_OK);
    EXPECT_EQ(decision, KUPD_HAND_OVER);
  }
}

TEST_F(RealUpdater, PutBackAfterAFailedSecondMove) {
  const std::string injector = Env("KUPD_INJECTOR");
  if (injector.empty()) GTEST_SKIP() << "no fault injector (KUPD_INJECTOR): x86-64 only";
  fs::path app = Install();
  // The updater's second move fails, as on a volume that refuses it: the updater the library
  // starts is the injector, which runs the real one with that fault.
  if (UnderWine()) {
    fs::copy_file(Env("KUPD_UPDATER"), scratch_ / "update-real.exe");
    fs::copy_file(injector, app / UpdaterName(), fs::copy_options::overwrite_existing);
    fs::copy_file(fs::path(injector).parent_path() / "win32_fault.dll", app / "win32_fault.dll");
    // The launcher gets this environment under Wine, and hands it to the updater.
    setenv("WIN32_FAULT_PROGRAM", Arg(scratch_ / "update-real.exe").c_str(), 1);
    setenv("WIN32_FAULT_FAULTS", "MoveFileExA:2:error=5", 1);
  } else {
    fs::copy_file(Env("KUPD_UPDATER"), scratch_ / "update-real");
    Write(app / KUPD_UPDATER_NAME, "#!/bin/sh\nexec \"" + injector +
                                       "\" --fault=renameat2:1:error=5 -- \"" +
                                       (scratch_ / "update-real").string() + "\"\n");
    fs::permissions(app / KUPD_UPDATER_NAME, fs::perms::owner_all);
  }
  const Result handed =
      Launch(app, {"update", Arg(new_download_), Sha(new_download_), "2.0", "stay"});
  unsetenv("WIN32_FAULT_PROGRAM");
  unsetenv("WIN32_FAULT_FAULTS");
  EndedByTheUpdater(handed);
  EXPECT_EQ(StartedSaid(app), "outcome=put-back staged=2.0 output=0,-1");
  EXPECT_EQ(Read(app / KUPD_LAUNCHER_NAME), old_);
  EXPECT_EQ(Read(app / "Launcher.bin"), new_);
}

TEST_F(RealUpdater, FailuresNameTheirCodeAndStageNothing) {
  struct Row {
    const char *what, *code;
    std::function<std::function<void()>(const fs::path&)> arrange;
    bool wrong_sum;
  };
  const Row rows[] = {
      {"the lock held", "LOCK_TIMEOUT",
       [](const fs::path& app) -> std::function<void()> {
         // It notes that it lingers once it holds the lock, in its cwd outside the install.
         fs::path lingering = app.parent_path() / "linger.log";
         fs::remove(lingering);
         pid_t locker = fork();
         if (locker == 0) {
           std::string wine = Env("KUPD_WINE"), prog = Env("KUPD_LOCKER"), dir = Arg(app);
           if (chdir(app.parent_path().c_str()) == 0) {
             if (wine.empty()) {
               execl(prog.c_str(), prog.c_str(), "--lock", dir.c_str(),
                     static_cast<char*>(nullptr));
             } else {
               execlp(wine.c_str(), wine.c_str(), prog.c_str(), "--lock", dir.c_str(),
                      static_cast<char*>(nullptr));
             }
           }
           _exit(120);
         }
         WaitFor([&] { return fs::exists(lingering); }, 30, "the lock taken");
         return [locker] {
           kill(locker, SIGKILL);
           waitpid(locker, nullptr, 0);
         };
       },
       false},
      {"the updater missing", "UPDATER_MISSING",
       [](const fs::path& app) -> std::function<void()> {
         fs::remove(app / UpdaterName());
         return [] {};
       },
       false},
      {"a checksum mismatch", "CHECKSUM_MISMATCH",
       [](const fs::path&) -> std::function<void()> { return [] {}; }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::path app = Install();
    auto undo = row.arrange(app);
    auto before = Names(app);
    std::string sum = row.wrong_sum ? std::string(64, 'a') : Sha(new_download_);
    Result r = Launch(app, {"update", Arg(new_download_), sum, "2.0"}, {"KUPD_LOCK_WAIT_MS=300"});
    EXPECT_EQ(r.out, std::string("error=") + row.code);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(Names(app), before);
    EXPECT_EQ(Read(app / KUPD_LAUNCHER_NAME), old_);
    undo();
  }
}

TEST_F(RealUpdater, RetryLimitThreeHandOversThenDownloadAgain) {
  fs::path page = Download("page", "<html>not found</html>\n");
  fs::path app = Install();
  HandedOver(Launch(app, {"update", Arg(page), Sha(page), "2.0"}));
  for (int run = 1; run <= KUPD_MAX_HANDOVERS; run++) {
    EXPECT_EQ(StartedSaid(app), "outcome=refused staged=2.0 output=-1,-1") << "run " << run;
    if (run < KUPD_MAX_HANDOVERS) {
      HandedOver(Launch(app, {"retry"}));
    } else {
      EXPECT_EQ(Launch(app, {"retry"}).out, "decision=download");
    }
  }
  EXPECT_EQ(Names(app), (std::vector<std::string>{KUPD_LAUNCHER_NAME, UpdaterName()}));
  // A staged build that no longer matches its checksum is not handed over at all.
  fs::path again = Install();
  HandedOver(Launch(again, {"update", Arg(page), Sha(page), "2.0"}));
  StartedSaid(again);
  std::ofstream(again / "Launcher.bin", std::ios::app) << "x";
  EXPECT_EQ(Launch(again, {"retry"}).out, "decision=download");
  EXPECT_FALSE(fs::exists(again / "Launcher.bin"));
}

TEST_F(RealUpdater, NotRunThenNothingStaged) {
  fs::path app = Install();
  ASSERT_EQ(kupd_stage(app.c_str(), new_download_.c_str(), Sha(new_download_).c_str(), "2.0",
                       KUPD_LOCK_WAIT_MS),
            KUPD_OK);
  EXPECT_EQ(Launch(app, {"start"}).out, "outcome=not-run staged=2.0 output=");
  fs::remove(app / "Launcher.bin");
  EXPECT_EQ(Launch(app, {"start"}).out, "outcome=nothing-staged staged=2.0 output=");
  EXPECT_EQ(Launch(app, {"start"}).out, "outcome=nothing-staged staged=null output=");
}

// A download made under the staging name itself is used where it is, as in Node.js and Python.
TEST(Stage, DownloadUnderTheStagingNameIsUsedWhereItIs) {
  char pattern[] = "/tmp/sdk-c-in-place-XXXXXX";
  fs::path app = mkdtemp(pattern);
  Write(app / "Launcher.bin.part.exe", "a build that is never run\n");
  std::string sum = Sha(app / "Launcher.bin.part.exe");
  EXPECT_EQ(kupd_stage(app.c_str(), (app / "Launcher.bin.part.exe").c_str(), sum.c_str(), "2.0",
                       KUPD_LOCK_WAIT_MS),
            KUPD_OK);
  EXPECT_EQ(Read(app / "Launcher.bin"), "a build that is never run\n");
  EXPECT_FALSE(fs::exists(app / "Launcher.bin.part.exe"));
  fs::remove_all(app);
}

// Result lines with Windows' endings, as update.exe prints them through a pipe, read the same.
TEST(LastOutcome, ReadsEitherLineEnding) {
  for (const char* ending : {"\n", "\r\n"}) {
    char pattern[] = "/tmp/sdk-c-lines-XXXXXX";
    fs::path app = mkdtemp(pattern);
    Write(app / "Launcher.bin", "staged");
    Write(app / "Launcher.bin.version", "2.0\n" + std::string(64, 'a') + "\n1\n");
    Write(app / "Launcher.bin.result", std::string("0") + ending + "-1" + ending);
    kupd_last last;
    ASSERT_EQ(kupd_last_outcome(app.c_str(), "1.0", &last), KUPD_OK);
    EXPECT_EQ(last.outcome, KUPD_PUT_BACK);
    EXPECT_STREQ(last.updater_output, "0\n-1\n");
    fs::remove_all(app);
  }
}

}  // namespace
