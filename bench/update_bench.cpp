// The update benchmark: an update run of the updater against the floor (a program making only
// the unavoidable calls) and against a shell script, interleaved, with medians over many runs;
// the cost per running process, with no launcher and with one of many processes running; a huge
// staged build; peak memory and sizes; update.exe against
// the Windows floor under Wine. Prints a table and writes a plot of run time against the number
// of running processes.
//
//   update_bench --update=PATH --floor=PATH --script=PATH --old=PATH --new=PATH --probe=PATH
//                [--update-exe=PATH --floor-exe=PATH --old-exe=PATH --new-exe=PATH]
//                [--plot=FILE.png] [--quick] [--fat-dir=DIR] [--syncs-only]
// --fat-dir adds the syncs' rows on a vfat mount; --syncs-only runs those rows alone.
#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr char kExe[] = "Korvanix Launcher 2.0.exe";

std::map<std::string, std::string> g_args;

std::string Arg(const std::string& name) {
  const auto it = g_args.find(name);
  return it == g_args.end() ? std::string() : it->second;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "update_bench: %s\n", what.c_str());
  std::exit(2);
}

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string ReadFile(const std::string& path) {
  std::string data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) Die("cannot read " + path);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  return data;
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    Die("cannot write " + path);
  }
  fchmod(fd, mode);
  close(fd);
}

// Reaps whatever has ended among our children: launchers the runs started end up here, since
// this process is their subreaper.
void Reap() {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// True when a child of this (single-threaded) process runs in `dir`: one that has ended has no
// working directory left to read.
bool ChildRunsIn(const std::string& dir) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/children", static_cast<int>(getpid()));
  const std::string children = ReadFile(path);
  for (size_t at = 0; at < children.size();) {
    const size_t end = children.find(' ', at);
    const std::string cwd = "/proc/" + children.substr(at, end - at) + "/cwd";
    char target[4096];
    const ssize_t n = readlink(cwd.c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == dir) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

// A scratch directory laid out for an update: the previous build, the staged one, an old backup.
class Stage {
 public:
  // `base`: the file system the scratch directory is made on.
  Stage(const std::string& old_build, const std::string& new_build,
        const std::string& base = "/var/tmp")
      : old_(ReadFile(old_build)), new_(ReadFile(new_build)) {
    std::string pattern = base + "/update-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp in " + base);
    dir_ = pattern;
  }
  ~Stage() {
    Clear();
    rmdir(dir_.c_str());
  }
  const std::string& dir() const { return dir_; }

  // `sparse_bytes`: the new build grown with a hole to that size; `data`: that staged build
  // instead, freshly written, or already on disk when `synced`.
  void Reset(long long sparse_bytes = 0, const std::string* data = nullptr, bool synced = false) {
    Clear();
    WriteFile(dir_ + "/" + kExe, old_, 0755);
    if (data != nullptr) {
      WriteFile(dir_ + "/Launcher.bin", *data, 0755);
      if (synced) {
        const int fd = open((dir_ + "/Launcher.bin").c_str(), O_RDONLY | O_CLOEXEC);
        fsync(fd);
        close(fd);
        const int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        fsync(dir);
        close(dir);
      }
    } else if (sparse_bytes > 0) {
      WriteFile(dir_ + "/Launcher.bin", new_, 0755);
      if (truncate((dir_ + "/Launcher.bin").c_str(), sparse_bytes) != 0) Die("truncate");
    } else {
      // Executable already: the floor has no chmod, so neither needs one.
      WriteFile(dir_ + "/Launcher.bin", new_, 0755);
    }
    WriteFile(dir_ + "/Launcher.bk", "older", 0644);
  }

  // Waits (unmeasured, at most 2 s for each step) for the launcher a run started to report, then
  // to end: this process is its subreaper, and it is the only child of ours running in the
  // scratch directory (the sleepers run where the benchmark was started).
  void Settle() {
    const std::string log = dir_ + "/launcher.log";
    for (int i = 0; i < 20000 && access(log.c_str(), F_OK) != 0; ++i) usleep(100);
    for (int i = 0; i < 20000 && ChildRunsIn(dir_); ++i) usleep(100);
    Reap();
  }

 private:
  void Clear() {
    for (const char* name :
         {kExe, "Launcher.bin", "Launcher.bk", "done", "launcher.log", "linger.log"}) {
      unlink((dir_ + "/" + name).c_str());
    }
  }
  std::string old_, new_, dir_;
};

struct Sample {
  double seconds;
  int status;
};

// Runs argv in dir with output discarded (standard error to `err`, when given); the time is from
// spawn to exit.
Sample Time(const std::vector<std::string>& argv, const std::string& dir,
            const std::string& err = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!err.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  const double start = Now();
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    Die("cannot start " + argv[0]);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  const double seconds = Now() - start;
  posix_spawn_file_actions_destroy(&actions);
  return {seconds, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Variant {
  const char* name;
  std::vector<std::string> argv;
  long long sparse_bytes = 0;
  int expect_status = 1;
  bool starts = true;                 // starts a launcher, whose end is awaited between runs
  const std::string* data = nullptr;  // the staged file's content, see Stage::Reset
  bool synced = false;
  int launchers = 0;  // processes of the old build running before each run, for it to end
};

// Starts `count` processes of the old build in `dir`, as a launcher of that many processes, and
// waits (unmeasured, at most 20 s) until each has reported it is up.
void StartLaunchers(const std::string& dir, int count) {
  const std::string exe = dir + "/" + kExe, log = dir + "/linger.log";
  unlink(log.c_str());
  for (int i = 0; i < count; ++i) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    char* args[] = {const_cast<char*>(kExe), const_cast<char*>("--linger"), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, args, environ) != 0) Die("launcher");
    posix_spawn_file_actions_destroy(&actions);
  }
  for (int i = 0; i < 200000; ++i) {
    struct stat st;
    if (stat(log.c_str(), &st) == 0 && st.st_size >= 3 * count) return;  // "up\n" each
    usleep(100);
  }
  Die("the launcher's processes did not come up");
}

// Peak resident memory of one run of `program`, through the probe.
long PeakKib(Stage& stage, const std::string& program) {
  stage.Reset();
  const std::string out = stage.dir() + ".rss";
  Time({Arg("probe"), program}, stage.dir(), out);
  stage.Settle();
  const long kib = std::atol(ReadFile(out).c_str());
  unlink(out.c_str());
  return kib;
}

// Interleaved medians: each round runs every variant once, in a rotating order.
std::vector<double> Medians(Stage& stage, const std::vector<Variant>& variants, int rounds) {
  std::vector<std::vector<double>> times(variants.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < variants.size(); ++k) {
      const size_t i = (k + static_cast<size_t>(r)) % variants.size();
      stage.Reset(variants[i].sparse_bytes, variants[i].data, variants[i].synced);
      if (variants[i].launchers > 0) StartLaunchers(stage.dir(), variants[i].launchers);
      const Sample s = Time(variants[i].argv, stage.dir());
      if (s.status != variants[i].expect_status) {
        Die(std::string(variants[i].name) + " exited with " + std::to_string(s.status));
      }
      times[i].push_back(s.seconds);
      if (variants[i].starts) stage.Settle();
    }
  }
  std::vector<double> medians;
  for (const auto& t : times) medians.push_back(Median(t));
  return medians;
}

// Idle processes that make the /proc walk longer.
class Sleepers {
 public:
  void Grow(int total) {
    while (static_cast<int>(pids_.size()) < total) {
      const pid_t pid = fork();
      if (pid < 0) Die("fork");
      if (pid == 0) {
        for (;;) pause();
      }
      pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// What a native binary needs at run time: its dynamic loader, if it names one.
std::string ElfNeeds(const std::string& path) {
  const std::string data = ReadFile(path);
  if (data.size() < sizeof(Elf64_Ehdr)) return "?";
  Elf64_Ehdr eh;
  std::memcpy(&eh, data.data(), sizeof eh);
  for (int i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    const size_t at = eh.e_phoff + static_cast<size_t>(i) * eh.e_phentsize;
    if (at + sizeof ph > data.size()) break;
    std::memcpy(&ph, data.data() + at, sizeof ph);
    if (ph.p_type == PT_INTERP || ph.p_type == PT_DYNAMIC) {
      return "shared libraries (dynamically linked)";
    }
  }
  return "nothing: static, no dynamic loader, no shared library";
}

// The DLLs an exe imports, as objdump lists them: the x86-64 objdump reads PE32 and PE32+ alike.
std::string PeNeeds(const std::string& path) {
  const std::string cmd = "x86_64-w64-mingw32-objdump -p '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "?";
  std::string dlls;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    const char* at = std::strstr(line, "DLL Name: ");
    if (at == nullptr) continue;
    std::string name = at + 10;
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    dlls += (dlls.empty() ? "" : ", ") + name;
  }
  pclose(p);
  return dlls.empty() ? "?" : dlls;
}

void Row(const char* what, const std::string& value, const std::string& ratio = "",
         const std::string& target = "", int ok = -1) {
  std::printf("  %-44s %14s %10s %10s  %s\n", what, value.c_str(), ratio.c_str(), target.c_str(),
              ok < 0 ? ""
              : ok   ? "met"
                     : "MISSED");
}

std::string Ms(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f ms", s * 1e3);
  return b;
}
std::string Us(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f us", s * 1e6);
  return b;
}
std::string X(double r) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", r);
  return b;
}

// 3b. What the syncs cost: the floor with and without them, for a small and a large staged
// build, freshly written (its data still to be written out) or already on disk, on a tmpfs (where
// a sync does nothing), on the disk the benchmark runs on, and with --fat-dir on a vfat mount,
// where the updater's directory syncs are syncfs and the floor's stay fsync.
void SyncCosts(bool quick) {
  std::printf("3b. the syncs\n");
  // The stand-in, and the stand-in with 64 MiB of data after it, which the loader ignores.
  std::string small = ReadFile(Arg("new"));
  std::string large = small;
  large.resize(64 << 20);
  for (size_t i = small.size(); i < large.size(); ++i) {
    large[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  struct Place {
    const char* name;
    std::string base;
  };
  std::vector<Place> places = {{"tmpfs", "/dev/shm"}, {"disk", "/var/tmp"}};
  if (!Arg("fat-dir").empty()) places.push_back({"vfat", Arg("fat-dir")});
  for (const Place& place : places) {
    if (access(place.base.c_str(), W_OK) != 0) continue;
    Stage where(Arg("old"), Arg("new"), place.base);
    for (const auto* data : {&small, &large}) {
      for (const bool synced : {false, true}) {
        const auto m =
            Medians(where,
                    {{"update", {Arg("update")}, 0, 1, true, data, synced},
                     {"floor", {Arg("floor")}, 0, 1, true, data, synced},
                     {"floor, no syncs", {Arg("floor-nosync")}, 0, 1, true, data, synced}},
                    quick            ? 3
                    : data == &large ? 15
                                     : 41);
        char what[96];
        std::snprintf(what, sizeof what, "%s, %s staged, %s", place.name,
                      data == &small ? "the build" : "64 MiB", synced ? "on disk" : "fresh");
        Row(what, Ms(m[0]), X(m[0] / m[1]), "<= 1.1", m[0] / m[1] <= 1.1);
        Row("  of which the syncs (floor with - without)", Ms(m[1] - m[2]));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) Die("unexpected " + a);
    const size_t eq = a.find('=');
    g_args[a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)] =
        eq == std::string::npos ? "1" : a.substr(eq + 1);
  }
  const bool syncs_only = !Arg("syncs-only").empty();
  for (const char* required :
       {"update", "floor", "floor-nosync", "script", "old", "new", "probe"}) {
    const std::string name = required;
    if (syncs_only && (name == "script" || name == "probe")) continue;
    if (Arg(required).empty()) Die(std::string("--") + required + "= is required");
  }
  const bool quick = !Arg("quick").empty();
  const int rounds = quick ? 5 : 201;
  const std::vector<int> counts =
      quick ? std::vector<int>{0, 100} : std::vector<int>{0, 500, 1000, 2000};
  prctl(PR_SET_CHILD_SUBREAPER, 1);

  std::printf("update benchmark%s: medians of %d interleaved runs\n\n", quick ? " (quick)" : "",
              rounds);
  std::printf("  %-44s %14s %10s %10s\n", "", "median", "ratio", "target");
  if (syncs_only) {
    SyncCosts(quick);
    return 0;
  }
  Stage stage(Arg("old"), Arg("new"));

  // 1. A full update run: the updater, the floor, the script.
  const auto m1 = Medians(stage,
                          {{"update", {Arg("update")}},
                           {"floor", {Arg("floor")}},
                           {"script", {"sh", Arg("script")}, 0, 0}},
                          rounds);
  std::printf("1. an update run (native)\n");
  Row("update", Ms(m1[0]));
  Row("floor (the job's and the checks' calls)", Ms(m1[1]), X(m1[0] / m1[1]), "<= 1.1",
      m1[0] / m1[1] <= 1.1);
  Row("shell script (pkill, mv, mv, : > done, &)", Ms(m1[2]), X(m1[2] / m1[0]) + "x", ">= 5x",
      m1[2] / m1[0] >= 5);

  // 2. The same with more processes running, for the plot and the cost per process.
  std::vector<std::pair<double, double>> by_count;
  {
    Sleepers sleepers;
    for (int n : counts) {
      sleepers.Grow(n);
      const auto m = Medians(stage, {{"update", {Arg("update")}}, {"floor", {Arg("floor")}}},
                             std::max(5, rounds / 2));
      by_count.push_back({m[0], m[1]});
    }
  }
  const double extra = counts.back() - counts.front();
  const double per_update = (by_count.back().first - by_count.front().first) / extra;
  const double per_floor = (by_count.back().second - by_count.front().second) / extra;
  std::printf("2. with %d more sleeping processes\n", counts.back());
  Row("update", Ms(by_count.back().first));
  Row("floor", Ms(by_count.back().second), X(by_count.back().first / by_count.back().second));
  Row("update: cost per running process", Us(per_update));
  Row("floor: cost per running process", Us(per_floor), X(per_update / per_floor), "<= 1.1",
      per_update / per_floor <= 1.1);

  // 2b. With the launcher running, as users run it: one process of it, more than one Windows wait
  // takes, and many, among others; against the floor making the same walks (one look that finds
  // it, one walk that collects every process of it, one that finds none left) and ending them
  // the same way. The cost per running process is over the rows of 2 without any.
  std::printf("2b. with the launcher running, among %d other processes\n", quick ? 100 : 2000);
  {
    Sleepers sleepers;
    const int others = quick ? 100 : 2000;
    sleepers.Grow(others);
    for (int n : {1, 65, 500}) {
      if (quick && n == 500) break;
      Variant update{"update", {Arg("update")}};
      Variant floor{"floor", {Arg("floor"), "--end"}};
      update.launchers = floor.launchers = n;
      const auto m = Medians(stage, {update, floor}, quick ? 3 : 21);
      const double per_update = (m[0] - by_count.front().first) / (n + others);
      const double per_floor = (m[1] - by_count.front().second) / (n + others);
      const std::string of = std::to_string(n) + " process" + (n == 1 ? "" : "es");
      Row(("update, " + of + " of the launcher").c_str(), Ms(m[0]));
      Row("floor, the same walks and ends", Ms(m[1]), X(m[0] / m[1]), "<= 1.1", m[0] / m[1] <= 1.1);
      Row("update: cost per running process", Us(per_update));
      Row("floor: cost per running process", Us(per_floor), X(per_update / per_floor), "<= 1.1",
          per_update / per_floor <= 1.1);
    }
  }

  // 3. A huge staged build is moved, not copied, and only its headers are read.
  const long long build_bytes = FileSize(Arg("new"));
  const auto m3 = Medians(stage,
                          {{"update, the build", {Arg("update")}, build_bytes},
                           {"update, 1 GiB build", {Arg("update")}, 1LL << 30}},
                          rounds);
  std::printf("3. staged build size (the stand-in, then grown with a hole)\n");
  Row(("update, " + std::to_string(build_bytes / 1024) + " KiB staged build").c_str(), Ms(m3[0]));
  Row("update, 1 GiB staged build", Ms(m3[1]), X(m3[1] / m3[0]), "<= 1.05", m3[1] / m3[0] <= 1.05);

  SyncCosts(quick);

  // 4. Memory, sizes, run-time needs.
  std::printf("4. footprint\n");
  long rss = 0, floor_rss = 0;
  for (int i = 0; i < (quick ? 1 : 5); ++i) {
    rss = std::max(rss, PeakKib(stage, Arg("update")));
    floor_rss = std::max(floor_rss, PeakKib(stage, Arg("floor")));
  }
  Row("update: peak memory (max RSS)", std::to_string(rss) + " KiB", "", "<= 2048 KiB",
      rss <= 2048);
  Row("floor: peak memory (max RSS)", std::to_string(floor_rss) + " KiB");
  Row("update: size", std::to_string(FileSize(Arg("update"))) + " B");
  std::printf("  %-44s %s\n", "update: needs at run time", ElfNeeds(Arg("update")).c_str());
  const bool wine = !Arg("update-exe").empty();
  if (wine) {
    const long long exe = FileSize(Arg("update-exe"));
    Row("update.exe: size", std::to_string(exe) + " B", "", "<= 16384 B", exe <= 16384);
    std::printf("  %-44s %s\n", "update.exe: needs at run time",
                PeNeeds(Arg("update-exe")).c_str());
  }

  // 5. update.exe against the Windows floor, both under Wine.
  if (wine) {
    Stage winstage(Arg("old-exe"), Arg("new-exe"));
    const auto m5 = Medians(
        winstage,
        {{"update.exe", {"wine", Arg("update-exe")}}, {"floor.exe", {"wine", Arg("floor-exe")}}},
        quick ? 3 : 41);
    std::printf("5. under Wine\n");
    Row("update.exe", Ms(m5[0]));
    Row("Windows floor (floor_win32.exe)", Ms(m5[1]), X(m5[0] / m5[1]), "<= 1.2",
        m5[0] / m5[1] <= 1.2);
    // Started in a kill-on-close job, as Node starts its children: update.exe leaves it through a
    // copy of itself, the floor stays in it. The job check itself is in both rows above.
    auto in_job = [&](const std::string& exe) {
      std::string path = "Z:" + exe;
      for (char& c : path) c = c == '/' ? '\\' : c;
      return std::vector<std::string>{"wine", Arg("old-exe"), "--in-job", path};
    };
    const auto m5b = Medians(winstage,
                             {{"update.exe in a job", in_job(Arg("update-exe"))},
                              {"floor.exe in a job", in_job(Arg("floor-exe"))}},
                             quick ? 3 : 41);
    Row("update.exe started in a job", Ms(m5b[0]));
    Row("floor.exe started in a job", Ms(m5b[1]));
    Row("update.exe: leaving the job", Ms((m5b[0] - m5b[1]) - (m5[0] - m5[1])));
  }

  if (!Arg("plot").empty()) {
    const std::string data = Arg("plot") + ".dat";
    FILE* f = std::fopen(data.c_str(), "w");
    if (f == nullptr) Die("cannot write " + data);
    for (size_t i = 0; i < counts.size(); ++i) {
      std::fprintf(f, "%d %.6f %.6f\n", counts[i], by_count[i].first * 1e3,
                   by_count[i].second * 1e3);
    }
    std::fclose(f);
    const std::string script =
        "set terminal png size 800,500; set output '" + Arg("plot") +
        "'; set title 'update run time against running processes (median)';"
        " set xlabel 'extra sleeping processes'; set ylabel 'ms'; set key left top;"
        " plot '" +
        data + "' using 1:2 with linespoints title 'update', '" + data +
        "' using 1:3 with linespoints title 'floor'";
    const std::string cmd = "gnuplot -e \"" + script + "\"";
    if (std::system(cmd.c_str()) == 0) std::printf("\nplot: %s\n", Arg("plot").c_str());
  }
  return 0;
}
