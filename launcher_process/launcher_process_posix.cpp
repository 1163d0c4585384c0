// Launcher process services on Linux: a /proc walk stands in for the Toolhelp snapshot, a pidfd
// for the process handle, posix_spawn for CreateProcessA.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "common/launcher_name.h"
#include "launcher_process.h"

extern char** environ;

namespace {

// Owns one descriptor for the scope of the function that opened it.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// "./" and the launcher name: a path with a slash, so posix_spawn takes the launcher from the
// current directory and never searches PATH.
struct LauncherPath {
  char text[2 + sizeof kLauncherExeName];
};
constexpr LauncherPath MakeLauncherPath() {
  LauncherPath path{};
  path.text[0] = '.';
  path.text[1] = '/';
  for (size_t i = 0; i < sizeof kLauncherExeName; ++i) path.text[2 + i] = kLauncherExeName[i];
  return path;
}
constexpr LauncherPath kLauncherPath = MakeLauncherPath();

int OpenProcList() { return open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// True when the process `pid` (as its /proc entry name) runs this install's launcher executable:
// the last component of its exe link, less the " (deleted)" the kernel adds to an unlinked file,
// equals the launcher name byte for byte, and the directory it names is `here`, the current
// directory, by device and inode rather than by spelling. A launcher of another install has the
// name too; ending it would stop someone else's launcher and leave ours running. A zombie has no
// exe link, nor has a process we may not inspect, and a directory we cannot look at is not ours.
bool IsLauncherEntry(int proc, const char* pid, const struct stat& here) {
  char path[32];
  if (snprintf(path, sizeof path, "%s/exe", pid) >= static_cast<int>(sizeof path)) return false;
  char target[PATH_MAX];
  const ssize_t n = readlinkat(proc, path, target, sizeof target);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) return false;
  size_t len = static_cast<size_t>(n);
  static constexpr char kDeleted[] = " (deleted)";
  constexpr size_t kDeletedLen = sizeof kDeleted - 1;
  // The suffix is the kernel's only when the file really has no name left; a file can be named
  // "Korvanix Launcher 2.0.exe (deleted)" too.
  if (len > kDeletedLen && memcmp(target + len - kDeletedLen, kDeleted, kDeletedLen) == 0) {
    struct stat st;
    if (fstatat(proc, path, &st, 0) == 0 && st.st_nlink == 0) len -= kDeletedLen;
  }
  size_t base = len;
  while (base > 0 && target[base - 1] != '/') --base;
  constexpr size_t kNameLen = sizeof kLauncherExeName - 1;
  if (len - base != kNameLen || memcmp(target + base, kLauncherExeName, kNameLen) != 0) {
    return false;
  }
  if (base == 0) return false;              // no directory: not a path we can follow
  target[base == 1 ? 1 : base - 1] = '\0';  // the directory, "/" kept for the root
  struct stat dir;
  return stat(target, &dir) == 0 && dir.st_dev == here.st_dev && dir.st_ino == here.st_ino;
}

// The first of this install's launcher processes in pid order (the order /proc lists them in), or
// 0 when none runs. Reads the directory with getdents64 into a stack buffer: no allocation, and the
// walk stops at the first match.
pid_t FindLauncher(int proc, const struct stat& here) {
  alignas(struct dirent64) char buf[16384];
  for (;;) {
    const long n = syscall(SYS_getdents64, proc, buf, sizeof buf);
    if (n <= 0) return 0;
    for (long off = 0; off < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + off);
      off += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] < '1' || name[0] > '9') continue;  // not a process: "self", "sys", ...
      long pid = 0;
      const char* c = name;
      for (; *c >= '0' && *c <= '9' && pid < INT_MAX / 10; ++c) pid = pid * 10 + (*c - '0');
      if (*c != '\0') continue;
      if (IsLauncherEntry(proc, name, here)) return static_cast<pid_t>(pid);
    }
  }
}

// How long the run waits for the end of the launcher it ended. A process's end takes time (about
// 80 ms for 1 GiB resident); a launcher that checks at its start for a running instance would
// otherwise find the old one still there, and the swap would meet files it still holds.
constexpr int kEndWaitMs = 5000;

// The state letter of process `pid` in /proc/PID/stat and its start time, or 0 when it is gone.
char ProcessState(int proc, pid_t pid, unsigned long long* start) {
  char path[32];
  snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
  const int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The name in parentheses may hold anything, ")" included: the fields follow the last one. The
  // state is the third field, the start time the 22nd; each step goes to the space before field
  // `next`.
  const char* field = strrchr(text, ')');
  if (field == nullptr || field[1] != ' ') return 0;
  const char state = field[2];
  for (int next = 3; next <= 22 && field != nullptr; ++next) field = strchr(field + 1, ' ');
  if (field == nullptr) return 0;
  *start = strtoull(field + 1, nullptr, 10);
  return state;
}

// Waits, at most kEndWaitMs, until `pid` has ended (gone, or a zombie), when only its pid is known:
// a few milliseconds at a time, and a start time that changes means the pid is another process's.
void AwaitEndByPid(int proc, pid_t pid, unsigned long long start) {
  struct timespec begin, now;
  clock_gettime(CLOCK_MONOTONIC, &begin);
  for (;;) {
    unsigned long long now_start = 0;
    const char state = ProcessState(proc, pid, &now_start);
    if (state == 0 || state == 'Z' || state == 'X' || now_start != start) return;
    const struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long waited_ms =
        (now.tv_sec - begin.tv_sec) * 1000LL + (now.tv_nsec - begin.tv_nsec) / (1000 * 1000);
    if (waited_ms >= kEndWaitMs) return;
  }
}

// Ends the process and waits for its end: SIGKILL is the POSIX counterpart of TerminateProcess, an
// end the process cannot refuse or delay. POSIX has no way to impose an exit code on another
// process, so the exit code 0 that Windows sets has no equivalent here. True when the kernel
// accepted the request; past kEndWaitMs the run goes on without the end.
bool KillLauncher(int proc, pid_t pid, const struct stat& here) {
  int error;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    Fd process(pidfd);
    // The pid may have been reused between the walk and the open; now that the pidfd pins the
    // process, make sure it is still the launcher before ending it.
    char name[16];
    snprintf(name, sizeof name, "%d", static_cast<int>(pid));
    if (!IsLauncherEntry(proc, name, here)) return false;
    if (syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) == 0) {
      // Readable once the process has exited: its memory released, its files closed.
      struct pollfd end = {process.get(), POLLIN, 0};
      poll(&end, 1, kEndWaitMs);
      return true;
    }
    error = errno;
  } else {
    error = errno;
  }
  // Kernels before 5.3 have no pidfd, and sandboxes refuse it (seccomp answers EPERM or ENOSYS):
  // the pid found by the walk is all there is. A real refusal, another user's launcher, fails
  // here too.
  if (error != EPERM && error != ENOSYS) return false;
  unsigned long long start = 0;
  ProcessState(proc, pid, &start);
  if (kill(pid, SIGKILL) != 0) return false;
  AwaitEndByPid(proc, pid, start);
  return true;
}

}  // namespace

bool IsLauncherRunning() {
  Fd proc(OpenProcList());
  struct stat here;
  if (proc.get() < 0 || stat(".", &here) != 0) return false;
  return FindLauncher(proc.get(), here) != 0;
}

bool TerminateLauncher() {
  // A fresh look: the launcher seen a moment ago may have gone.
  Fd proc(OpenProcList());
  struct stat here;
  if (proc.get() < 0 || stat(".", &here) != 0) return false;
  const pid_t pid = FindLauncher(proc.get(), here);
  return pid != 0 && KillLauncher(proc.get(), pid, here);
}

namespace {

// Starts the launcher, each of its standard streams that is no terminal opened on /dev/null, or
// with `no_null` on a descriptor that names the root directory and can be neither read nor
// written (O_PATH): where /dev/null cannot be opened, still no stream of our caller's reaches the
// launcher, and no descriptor number is left free for the launcher's own files to take. The
// posix_spawn error, or 0.
int SpawnLauncher(bool no_null) {
  char* const argv[] = {const_cast<char*>(kLauncherExeName), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int err = posix_spawn_file_actions_init(&actions);
  if (err != 0) return err;
  for (int fd = 0; fd <= 2 && err == 0; ++fd) {
    if (isatty(fd)) continue;
    err = no_null ? posix_spawn_file_actions_addopen(&actions, fd, "/", O_PATH | O_DIRECTORY, 0)
                  : posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                                     fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (err == 0) err = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (err == 0) err = posix_spawnattr_init(&attr);
  if (err == 0) {
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    err = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (err == 0) {
      pid_t pid;
      err = posix_spawn(&pid, kLauncherPath.text, &actions, &attr, argv, environ);
    }
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

}  // namespace

bool StartLauncher() {
  // Like CreateProcess with inheritance off: the launcher gets standard input, output and error
  // and no other descriptor, not even one our own caller leaked to us. Of those, only a terminal
  // passes on as it is; any other stream (a pipe, a socket, a file, or none) reaches the launcher
  // as /dev/null. A pipe's only reader is often the launcher this run has ended, and the new one
  // would die on its first write; a caller reading our output to its end would wait for the
  // launcher's. A start that failed is tried once more, without /dev/null. The launcher starts
  // with an empty signal mask and every signal at its default disposition, whatever the run held
  // off and whatever our caller blocked or ignored.
  int err = SpawnLauncher(false);
  if (err != 0) err = SpawnLauncher(true);
  if (err != 0) {
    printf("CreateProcess failed (%d).\n", err);
    return false;
  }
  return true;
}
