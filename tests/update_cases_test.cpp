// The updater's behaviour as one table: files and launchers before a run -> output bytes, exit
// status, files after and which build was started. Every row runs the real updater in a scratch
// directory, natively or under Wine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::TheTarget;
using Files = std::map<std::string, std::string>;

constexpr char kExe[] = "Korvanix Launcher 2.0.exe";

enum class On { kBoth, kPosix, kWine };

struct Case {
  const char* name;
  On on = On::kBoth;
  const char* why_not_elsewhere = "";
  Files before;        // name -> "old", "new", "text:...", "empty", "dir", each "@MODE" optional
  int running = 0;     // launchers running from the executable in the directory
  int terminated = 0;  // how many of them the run ends (the first ones, natively by pid)
  bool other_case_running = false;  // a process named like the launcher but for letter case
  int exits_after_ms = 0;           // the running launcher ends by itself after this long
  std::vector<std::string> inject;  // strace fault injections, natively
  std::string held;                 // a file another process holds open during the run (Wine)
  std::vector<std::string> args;    // arguments to the updater
  std::vector<std::string> env;     // extra environment of the updater
  bool decoy_on_path = false;       // another launcher, the old build, first on PATH
  bool leak_fd = false;             // the updater's caller leaks it a descriptor
  std::string out;                  // standard output, "\n" as written by the program
  std::string out_wine = "-";       // where Wine's differs ("-": the same)
  int exit = 0;
  Files after;
  std::string started;  // "old", "new", or "" for no start
};

const Case kCases[] = {
    {.name = "NothingThere", .out = "", .exit = 0, .after = {}, .started = ""},
    {.name = "ExecutableIsADirectory",
     .before = {{kExe, "dir"}},
     .exit = 0,
     .after = {{kExe, "dir"}}},
    {.name = "NoUpdateStartsTheLauncherAndTruncatesTheMarker",
     .before = {{kExe, "old"}, {"done", "text:stale"}},
     .exit = 1,
     .after = {{kExe, "old"}, {"done", "empty"}},
     .started = "old"},
    {.name = "Update",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    {.name = "UpdateStopsTheRunningLauncherFirst",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .running = 1,
     .terminated = 1,
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    {.name = "OnlyTheFirstOfTwoLaunchersIsStopped",
     .before = {{kExe, "old"}},
     .running = 2,
     .terminated = 1,
     .exit = 1,
     .after = {{kExe, "old"}, {"done", "empty"}},
     .started = "old"},
    {.name = "ANameDifferingInCaseIsNotTheLauncher",
     .before = {{kExe, "old"}},
     .other_case_running = true,
     .exit = 1,
     .after = {{kExe, "old"}, {"done", "empty"}},
     .started = "old"},
    // An earlier update's backup gives way to the executable being replaced now.
    {.name = "UpdateSupersedesAnOlderBackup",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}, {"Launcher.bk", "text:older"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    {.name = "UpdateWithoutAnExecutableInstallsTheStagedBuild",
     .before = {{"Launcher.bin", "new"}},
     .out = "-1\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"done", "empty"}},
     .started = "new"},
    // A backup that cannot be replaced blocks the update; the old build keeps running.
    {.name = "BackupNameTakenByADirectory",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}, {"Launcher.bk", "dir"}},
     .out = "-1\n-1\n",
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "new"}, {"Launcher.bk", "dir"}, {"done", "empty"}},
     .started = "old"},
    {.name = "StartFailureAfterAnUpdate",
     .before = {{kExe, "old"}, {"Launcher.bin", "text:not a program"}},
     .out = "0\n0\nCreateProcess failed (8).\n",         // ENOEXEC
     .out_wine = "0\n0\nCreateProcess failed (193).\n",  // ERROR_BAD_EXE_FORMAT
     .exit = 0,
     .after = {{kExe, "text:not a program"}, {"Launcher.bk", "old"}, {"done", "empty"}}},
    // The replacing move refused after the backup move: the previous build goes back in place.
    {.name = "RefusedReplacementRestoresThePreviousBuild",
     .on = On::kPosix,
     .why_not_elsewhere = "the Wine row holds the staged file open instead",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}, {"Launcher.bk", "text:older"}},
     .inject = {"renameat2:error=EIO:when=1"},
     .out = "0\n-1\n",
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "new"}, {"done", "empty"}},
     .started = "old"},
    {.name = "HeldStagedFileRestoresThePreviousBuild",
     .on = On::kWine,
     .why_not_elsewhere = "an open file does not block a move on Linux",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .held = "Launcher.bin",
     .out = "0\n-1\n",
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "new"}, {"done", "empty"}},
     .started = "old"},
    // Nothing left to start; a launcher elsewhere on PATH is never taken instead.
    {.name = "StartFailureWithoutAnExecutable",
     .on = On::kPosix,
     .why_not_elsewhere = "the Wine row holds the staged file open instead",
     .before = {{"Launcher.bin", "new"}},
     .inject = {"renameat2:error=EIO:when=1"},
     .decoy_on_path = true,
     .out = "-1\n-1\nCreateProcess failed (2).\n",
     .exit = 0,
     .after = {{"Launcher.bin", "new"}, {"done", "empty"}}},
    {.name = "HeldStagedFileWithoutAnExecutable",
     .on = On::kWine,
     .why_not_elsewhere = "an open file does not block a move on Linux",
     .before = {{"Launcher.bin", "new"}},
     .held = "Launcher.bin",
     .decoy_on_path = true,
     .out = "-1\n-1\nCreateProcess failed (2).\n",
     .exit = 0,
     .after = {{"Launcher.bin", "new"}, {"done", "empty"}}},
    // The staged file is the one that is moved, "Launcher.bin"; a lower-case name alone is not an
    // update where names are case-sensitive, and is the same file where they are not.
    {.name = "LowerCaseStagedNameAloneIsNoUpdate",
     .on = On::kPosix,
     .why_not_elsewhere = "Windows names ignore case: see LowerCaseStagedNameIsTheStagedFile",
     .before = {{kExe, "old"}, {"launcher.bin", "new"}},
     .exit = 1,
     .after = {{kExe, "old"}, {"launcher.bin", "new"}, {"done", "empty"}},
     .started = "old"},
    {.name = "LowerCaseStagedNameIsTheStagedFile",
     .on = On::kWine,
     .why_not_elsewhere = "Linux names are case-sensitive",
     .before = {{kExe, "old"}, {"launcher.bin", "new"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    {.name = "CapitalisedStagedNameIsMovedAndTheLowerCaseOneStays",
     .on = On::kPosix,
     .why_not_elsewhere = "Windows names ignore case: two such files cannot exist",
     .before = {{kExe, "old"}, {"launcher.bin", "text:other"}, {"Launcher.bin", "new"}},
     .out = "0\n0\n",
     .exit = 1,
     .after =
         {{kExe, "new"}, {"Launcher.bk", "old"}, {"launcher.bin", "text:other"}, {"done", "empty"}},
     .started = "new"},
    // A download lacks the execute bit: the new build takes the old one's permissions.
    {.name = "StagedBuildTakesThePermissionsOfTheOldOne",
     .on = On::kPosix,
     .why_not_elsewhere = "Windows files have no permission bits",
     .before = {{kExe, "old@0710"}, {"Launcher.bin", "new@0640"}},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new@0710"}, {"Launcher.bk", "old@0710"}, {"done", "empty@0644"}},
     .started = "new"},
    {.name = "StagedBuildWithoutAPredecessorBecomesExecutableWhereReadable",
     .on = On::kPosix,
     .why_not_elsewhere = "Windows files have no permission bits",
     .before = {{"Launcher.bin", "new@0640"}},
     .out = "-1\n0\n",
     .exit = 1,
     .after = {{kExe, "new@0750"}, {"done", "empty@0644"}},
     .started = "new"},
    // A refused termination request stops the run before any file is touched.
    {.name = "RefusedTerminationStopsTheRun",
     .on = On::kPosix,
     .why_not_elsewhere = "a refusal cannot be injected under Wine",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .running = 1,
     .inject = {"pidfd_send_signal:error=EPERM"},
     .out = "Erro ao terminar o processo Korvanix Launcher 2.0.exe",
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "new"}}},
    {.name = "RefusedTerminationWithoutPidfd",
     .on = On::kPosix,
     .why_not_elsewhere = "a refusal cannot be injected under Wine",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .running = 1,
     .inject = {"pidfd_open:error=ENOSYS", "kill:error=EPERM"},
     .out = "Erro ao terminar o processo Korvanix Launcher 2.0.exe",
     .exit = 1,
     .after = {{kExe, "old"}, {"Launcher.bin", "new"}}},
    {.name = "TerminationWithoutPidfdFallsBackToKill",
     .on = On::kPosix,
     .why_not_elsewhere = "pidfd is Linux's",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .running = 1,
     .terminated = 1,
     .inject = {"pidfd_open:error=ENOSYS"},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    // The launcher quits on its own after starting the updater; it is gone by the time the
    // termination is attempted, which is no reason to abandon the update.
    {.name = "LauncherThatExitsByItselfDoesNotStopTheUpdate",
     .on = On::kPosix,
     .why_not_elsewhere = "the updater cannot be paused between its two looks under Wine",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .running = 1,
     .exits_after_ms = 1000,
     .inject = {"pidfd_open:delay_enter=2500000"},
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
    // What the updater is handed changes nothing: arguments, environment, a leaked descriptor.
    {.name = "ArgumentsEnvironmentAndLeakedDescriptorsChangeNothing",
     .before = {{kExe, "old"}, {"Launcher.bin", "new"}},
     .args = {"--help", "Launcher.bin", "/tmp"},
     .env = {"LAUNCHER=evil.exe", "UPDATE_DIR=/tmp"},
     .decoy_on_path = true,
     .leak_fd = true,
     .out = "0\n0\n",
     .exit = 1,
     .after = {{kExe, "new"}, {"Launcher.bk", "old"}, {"done", "empty"}},
     .started = "new"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UpdateCase : public ::testing::TestWithParam<Case> {};

// Puts `spec` ("old", "new", "text:...", "empty", "dir", each with an optional "@MODE") at `path`.
void Place(const std::string& path, const std::string& spec) {
  std::string kind = spec;
  mode_t mode = 0;
  if (const auto at = spec.find('@'); at != std::string::npos) {
    kind = spec.substr(0, at);
    mode = static_cast<mode_t>(std::stoul(spec.substr(at + 1), nullptr, 8));
  }
  const auto& t = TheTarget();
  if (kind == "dir") {
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  } else if (kind == "old") {
    harness::CopyFile(t.old_build, path, mode ? mode : 0755);
  } else if (kind == "new") {
    harness::CopyFile(t.new_build, path, mode ? mode : 0644);  // as a download leaves it
  } else if (kind == "empty") {
    harness::WriteFile(path, "", mode ? mode : 0644);
  } else {
    ASSERT_EQ(kind.rfind("text:", 0), 0u) << spec;
    harness::WriteFile(path, kind.substr(5), mode ? mode : 0644);
  }
}

std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n')
      out += TheTarget().Newline();
    else
      out += c;
  }
  return out;
}

TEST_P(UpdateCase, Run) {
  const Case& c = GetParam();
  const auto& t = TheTarget();
  if ((c.on == On::kPosix && t.wine()) || (c.on == On::kWine && !t.wine())) {
    GTEST_SKIP() << c.why_not_elsewhere;
  }
  const bool modes = !t.wine();
  harness::ScratchDir dir, elsewhere, decoy;
  for (const auto& [name, spec] : c.before) Place(dir / name, spec);

  std::vector<std::unique_ptr<harness::Lingering>> running;
  for (int i = 0; i < c.running; ++i) {
    const std::vector<std::string> args =
        c.exits_after_ms
            ? std::vector<std::string>{"--exit-after", std::to_string(c.exits_after_ms)}
            : std::vector<std::string>{"--linger"};
    running.push_back(std::make_unique<harness::Lingering>(dir.path(), dir / kExe, args));
    ASSERT_TRUE(running.back()->ok());
  }
  std::unique_ptr<harness::Lingering> other_case, holder;
  if (c.other_case_running) {
    harness::CopyFile(t.old_build, elsewhere / "korvanix launcher 2.0.exe", 0755);
    other_case = std::make_unique<harness::Lingering>(elsewhere.path(),
                                                      elsewhere / "korvanix launcher 2.0.exe",
                                                      std::vector<std::string>{"--linger"});
    ASSERT_TRUE(other_case->ok());
  }
  if (!c.held.empty()) {
    harness::CopyFile(t.old_build, elsewhere / "holder.exe", 0755);
    holder = std::make_unique<harness::Lingering>(dir.path(), elsewhere / "holder.exe",
                                                  std::vector<std::string>{"--hold", c.held});
    ASSERT_TRUE(holder->ok());
  }

  harness::RunOptions opt;
  opt.args = c.args;
  opt.env = c.env;
  if (c.decoy_on_path) {
    harness::CopyFile(t.old_build, decoy / kExe, 0755);
    opt.env.push_back("PATH=" + decoy.path() + ":" + std::getenv("PATH"));
  }
  if (c.leak_fd) opt.leaked_fd = 7;
  if (!c.inject.empty()) {
    opt.prefix = {"strace", "-qqq", "-o", "/dev/null"};
    for (const auto& spec : c.inject) opt.prefix.push_back("-einject=" + spec);
    opt.env.push_back("ASAN_OPTIONS=detect_leaks=0");  // LeakSanitizer cannot run under ptrace
  }

  const auto result = harness::RunUpdater(dir.path(), opt);
  EXPECT_EQ(result.out, Crlf(c.out_wine != "-" && t.wine() ? c.out_wine : c.out));
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exit_code, c.exit);
  if (!t.wine()) {
    EXPECT_EQ(result.err, "");  // Wine itself may talk on stderr
  }

  if (!c.started.empty()) {
    const auto log = harness::WaitLauncherLog(dir.path(), 20000);
    // The launcher gets no arguments and, natively, standard input, output and error only.
    const std::string fds = t.wine() ? "-" : "0,1,2";
    EXPECT_EQ(log, std::vector<std::string>{"build=" + c.started + " args=0 fds=" + fds});
  } else {
    harness::SleepMs(200);
    EXPECT_FALSE(harness::PathExists(dir / "launcher.log"))
        << harness::ReadFile(dir / "launcher.log");
  }

  Files after;
  for (const auto& [name, spec] : c.after) {
    // Natively the listing shows modes; unless a row names one, take it from what is there.
    after[name] = spec;
  }
  auto listing = harness::Listing(dir.path(), modes);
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

  if (!c.exits_after_ms) {
    // The run does not wait for the end it asked for; give the ended ones time to go.
    auto ended = [&] {
      int n = 0;
      for (const auto& r : running) n += r->Exited() ? 1 : 0;
      return n;
    };
    for (int waited = 0; ended() < c.terminated && waited < 10000; waited += 10)
      harness::SleepMs(10);
    EXPECT_EQ(ended(), c.terminated);
    for (size_t i = 0; i < running.size(); ++i) {
      if (running[i]->Exited()) {
        EXPECT_TRUE(running[i]->Terminated()) << running[i]->status();
      }
      // Natively the snapshot order is pid order, so the first one started is the one ended.
      if (!t.wine()) {
        EXPECT_EQ(running[i]->Exited(), static_cast<int>(i) < c.terminated) << i;
      }
    }
  }
  if (other_case) {
    EXPECT_FALSE(other_case->Exited());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
