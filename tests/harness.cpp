#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace harness {

Target& TheTarget() {
  static Target target;
  return target;
}

bool ParseTarget(int argc, char** argv) {
  Target& t = TheTarget();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* flag, std::string& out) {
      const std::string prefix = std::string(flag) + "=";
      if (arg.compare(0, prefix.size(), prefix) == 0) out = arg.substr(prefix.size());
    };
    value("--platform", t.platform);
    value("--updater", t.updater);
    value("--old", t.old_build);
    value("--new", t.new_build);
    value("--injector", t.injector);
    value("--wine-arch", t.wine_arch);
    value("--old64", t.old64);
    value("--new64", t.new64);
  }
  // Runs happen in scratch directories: a relative path would not resolve there.
  for (std::string* path :
       {&t.updater, &t.old_build, &t.new_build, &t.injector, &t.old64, &t.new64}) {
    if (char* full = realpath(path->c_str(), nullptr)) {
      *path = full;
      std::free(full);
    }
  }
  if (t.wine()) {
    // The machine field of update.exe's PE header: 0x8664 for x86-64.
    const std::string exe = ReadFile(t.updater);
    if (exe.size() > 0x40) {
      uint32_t at = 0;
      memcpy(&at, exe.data() + 0x3c, sizeof at);
      t.updater_x64 = at + 6 <= exe.size() && static_cast<unsigned char>(exe[at + 4]) == 0x64 &&
                      static_cast<unsigned char>(exe[at + 5]) == 0x86;
    }
  }
  return !t.platform.empty() && !t.updater.empty() && !t.old_build.empty() && !t.new_build.empty();
}

void SleepMs(int ms) {
  // Split because tv_nsec must stay below a second: 1500 ms becomes 1 s and 500000000 ns.
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

// Wine maps drive Z: to the root directory by default, so the path must be absolute: "/tmp/a"
// becomes "Z:\tmp\a".
std::string WindowsPath(const std::string& path) {
  std::string out = "Z:" + path;
  for (char& c : out) c = c == '/' ? '\\' : c;
  return out;
}

// A file that cannot be opened reads as empty. The loops that wait for a log rely on this, as the
// log may not exist yet.
std::string ReadFile(const std::string& path) {
  std::string data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  return data;
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  const bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // open applies the umask to the mode and leaves an existing file's mode alone; fchmod sets
  // exactly the mode asked for.
  fchmod(fd, mode);
  close(fd);
  if (!ok) throw std::runtime_error("short write to " + path);
}

void CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  WriteFile(to, ReadFile(from), mode);
}

bool PathExists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link whose target is gone still exists here.
  return lstat(path.c_str(), &st) == 0;
}

void RemoveTree(const std::string& path) {
  // Directories made read-only by a test are opened up again first.
  nftw(
      path.c_str(),
      [](const char* p, const struct stat* st, int type, struct FTW*) {
        // Removing an entry takes write and search permission on its directory, not on the entry
        // itself, so only directories are changed: 0555 becomes 0755.
        if (type == FTW_D || type == FTW_DNR) chmod(p, (st->st_mode & 07777) | 0700);
        return 0;
      },
      16, FTW_PHYS);
  // FTW_DEPTH visits a directory after its contents, when it is empty and can be removed. FTW_PHYS
  // keeps the walk from following links out of the tree.
  nftw(
      path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
}

ScratchDir::ScratchDir() {
  // UPDATE_SCRATCH puts the scratch directories on a file system of its own while the programs
  // run keep TMPDIR: Wine keeps its server's socket there, which FAT could not protect.
  const char* tmp = std::getenv("UPDATE_SCRATCH");
  // A variable set to nothing counts as unset, here and for the fallback to /tmp.
  if (tmp == nullptr || *tmp == '\0') tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/update-XXXXXX";
  // mkdtemp replaces the X's in the string itself and creates the directory with mode 0700, hence
  // the chmod after it.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  chmod(pattern.c_str(), 0755);  // others may need to look in, e.g. a launcher of another user
  path_ = pattern;
}

ScratchDir::~ScratchDir() { RemoveTree(path_); }

namespace {

// The prefix comes first so that a runner such as the injector starts everything after it, wine
// included.
std::vector<std::string> Command(const std::string& program, const RunOptions& opt) {
  std::vector<std::string> argv = opt.prefix;
  if (TheTarget().wine()) argv.push_back("wine");
  argv.push_back(program);
  argv.insert(argv.end(), opt.args.begin(), opt.args.end());
  return argv;
}

// The pointers lead into the given strings, so the vector must outlive the result and stay
// unchanged. The null pointer at the end is what exec expects.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Returns the pid, which the caller must reap. With a descriptor of -1, input comes from
// /dev/null, while output and errors go where this process's own go.
pid_t Spawn(std::vector<std::string> argv, const std::string& dir, std::vector<std::string> env,
            int out_fd, int err_fd, int in_fd = -1) {
  // The variables given override the inherited ones of the same name.
  const size_t given = env.size();
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    bool overridden = false;
    for (size_t i = 0; i < given && !overridden; ++i) {
      // Names are compared up to and including the "=", so a given "PATH=" does not hide an
      // inherited "PATHEXT=". Only the first `given` entries are looked at, since env grows with
      // the inherited ones.
      overridden = env[i].compare(0, env[i].find('=') + 1, var, 0, var.find('=') + 1) == 0;
    }
    if (!overridden) env.push_back(var);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  // PATH lookup for the runner (wine, strace, setpriv); the updater's own path is absolute.
  pid_t pid = -1;
  auto args = CStrings(argv);
  auto envp = CStrings(env);
  const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(err));
  return pid;
}

}  // namespace

RunResult Run(const std::string& program, const std::string& dir, const RunOptions& opt) {
  int out[2], err[2];
  // Close-on-exec keeps the pipes' own descriptors out of the program; it gets just the copies
  // that Spawn places on 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int leaked = -1;
  if (opt.leaked_fd >= 0) {
    // A descriptor our caller forgot to close, which the updater must not pass on.
    const int fd = open("/dev/null", O_RDONLY);
    leaked = dup2(fd, opt.leaked_fd);
    close(fd);
  }
  const pid_t pid =
      Spawn(Command(program, opt), dir, opt.env, opt.out_fd >= 0 ? opt.out_fd : out[1],
            opt.err_fd >= 0 ? opt.err_fd : err[1], opt.in_fd);
  if (leaked >= 0) close(leaked);
  close(out[1]);
  close(err[1]);
  // Readable once the program has exited, so that its end is seen at once.
  const int exit_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // A duplicate, because exit_fd is closed before returning. The caller owns it and can still ask
  // about this process after its pid has been reused.
  if (opt.pidfd != nullptr) *opt.pidfd = exit_fd >= 0 ? fcntl(exit_fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (opt.pid != nullptr) *opt.pid = pid;
  RunResult result;
  const auto started = std::chrono::steady_clock::now();
  // Read until the program has exited and its pipes are drained. Not until end of file: what it
  // starts (a launcher, Wine's own services) may keep the write ends open for much longer.
  struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {exit_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int status = 0;
  bool exited = false;
  for (;;) {
    // The 20 ms limit keeps waitpid and the deadline checked even without a pidfd, as poll ignores
    // a negative descriptor. After the exit nothing is waited for, only what the pipes already
    // hold is read.
    const int ready = poll(fds, 3, exited ? 0 : 20);
    bool got = false;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
        got = true;
      } else {
        fds[i].fd = -1;  // end of file; closed below
      }
    }
    // The exit is noticed after a pass's reads, so at least one more pass follows for output
    // written just before the end. With 10000 bytes left by then, three passes read 4096, 4096 and
    // 1808, and the fourth, finding nothing, ends the loop.
    if (exited && !got) break;
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    if (!exited && !result.timed_out &&
        std::chrono::steady_clock::now() - started > std::chrono::milliseconds(opt.deadline_ms)) {
      // Set once, so the failure is reported once. The loop goes on after the kill to reap the
      // process and read its remaining output.
      result.timed_out = true;
      ADD_FAILURE() << program << " in " << dir << " still ran after " << opt.deadline_ms
                    << " ms: killed";
      kill(pid, SIGKILL);
    }
  }
  close(out[0]);
  close(err[0]);
  if (exit_fd >= 0) close(exit_fd);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

RunResult RunUpdater(const std::string& dir, const RunOptions& opt) {
  // Now and then Wine fails to start a program at all ("wine: failed to start", or a system DLL
  // it could not load), most often on a loaded machine. update.exe has not run a single
  // instruction then, so the run is made again, at most twice more; a program that ran keeps
  // whatever it did.
  for (int attempt = 1;; ++attempt) {
    auto run = Run(TheTarget().updater, dir, opt);
    const bool never_started = TheTarget().wine() && run.exit_code != 0 &&
                               (run.err.find("wine: failed to start") != std::string::npos ||
                                run.err.find("wine: could not load") != std::string::npos);
    if (!never_started || attempt == 3) return run;
  }
}

Lingering::Lingering(const std::string& dir, const std::string& exe,
                     const std::vector<std::string>& args, const std::vector<std::string>& prefix,
                     int in_fd) {
  RunOptions opt;
  opt.args = args;
  opt.prefix = prefix;
  const std::string log = dir + "/linger.log";
  // Now and then Wine fails to bring a process up at all, and it ends before its first line. A
  // stand-in does nothing outside itself before that line, so under Wine it is started again, at
  // most twice more.
  for (int attempt = 1;; ++attempt) {
    unlink(log.c_str());
    done_ = false;
    pid_ = Spawn(Command(exe, opt), dir, {}, -1, -1, in_fd);
    // Before the waiter starts, so that the pidfd is this very process's.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    waiter_ = std::thread([this] {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
      done_ = true;
    });
    // Wine takes a while to bring a process up; natively it is there at once, but for one that
    // first fills a gigabyte of memory on a loaded machine.
    WaitUntil(60000, [&] {
      const bool ended = done_;  // read first: an "up" line may come just before the end
      up_ = !ReadFile(log).empty();
      return up_ || ended;
    });
    if (up_ || !done_ || !TheTarget().wine() || attempt == 3) break;
    waiter_.join();
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
  }
  unlink(log.c_str());
}

Lingering::~Lingering() {
  // Without the kill, the join below would wait for as long as the process chose to run.
  if (!done_) Signal(SIGKILL);
  if (waiter_.joinable()) waiter_.join();
  if (pidfd_ >= 0) close(pidfd_);
}

bool SignalThrough(int pidfd, int sig) {
  return pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

void Lingering::Signal(int sig) {
  if (pidfd_ < 0) {
    kill(pid_, sig);  // a kernel without pidfds: by its pid
  } else {
    // The waiter may already have reaped the process. A pidfd then makes the signal fail, where a
    // pid could by now be another process's.
    SignalThrough(pidfd_, sig);
  }
}

void Lingering::Kill() {
  if (!done_) Signal(SIGKILL);
  WaitExit(20000);
}

bool Lingering::WaitExit(int ms) {
  return WaitUntil(ms, [&] { return done_.load(); });
}

// Tells an end by termination from any other: exit status 0 under Wine, SIGKILL natively.
// Natively, Kill's own signal counts as well.
bool Lingering::Terminated() const {
  if (!done_) return false;
  if (TheTarget().wine()) return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  return WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
}

namespace {
std::map<std::string, std::string>& NamedContents() {
  static std::map<std::string, std::string> named;  // bytes -> label
  return named;
}
}  // namespace

void NameContent(const std::string& label, const std::string& bytes) {
  // Keyed by the bytes, so naming the same content again replaces its label.
  NamedContents()[bytes] = label;
}

// Maps each name to a short description of what it holds. The two builds are read on the first
// call and kept, so later changes to those files go unnoticed.
std::map<std::string, std::string> Listing(const std::string& dir, bool modes) {
  static const std::string old_build = ReadFile(TheTarget().old_build);
  static const std::string new_build = ReadFile(TheTarget().new_build);
  const auto& named = NamedContents();
  std::map<std::string, std::string> listing;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return listing;
  while (const struct dirent* entry = readdir(d)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "launcher.log" || name == "linger.log") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    // An entry that vanished since readdir returned it is left out.
    if (lstat(path.c_str(), &st) != 0) continue;
    std::string kind;
    if (S_ISDIR(st.st_mode)) {
      kind = "dir";
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
      kind = "link:" + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else if (S_ISREG(st.st_mode)) {
      const std::string content = st.st_size > (1 << 24) ? std::string() : ReadFile(path);
      if (st.st_size > (1 << 24)) {
        kind = "big:" + std::to_string(st.st_size);
      } else if (content == old_build) {
        kind = "old";
      } else if (content == new_build) {
        kind = "new";
      } else if (content.empty()) {
        kind = "empty";
      } else if (const auto it = named.find(content); it != named.end()) {
        kind = it->second;
      } else {
        kind = "text:" + content;
      }
      if (modes) {
        char mode[8];
        // Gives "@0755", for example, so a build reads "old@0755". Only the permission bits are
        // kept, which always fit the buffer.
        std::snprintf(mode, sizeof mode, "@%04o", static_cast<unsigned>(st.st_mode & 0777));
        kind += mode;
      }
    } else {
      kind = "special";
    }
    listing[name] = kind;
  }
  closedir(d);
  return listing;
}

std::vector<std::string> WaitLauncherLog(const std::string& dir, int ms) {
  const std::string path = dir + "/launcher.log";
  std::string content;
  WaitUntil(ms, [&] {
    content = ReadFile(path);
    return !content.empty() && content.back() == '\n';
  });
  return Lines(content);
}

// Only lines ended by a newline count: "a\nb" gives just "a", while "a\n\n" gives "a" and an empty
// line. A carriage return stays on its line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

}  // namespace harness
