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
#include <unistd.h>

#include "common/names.h"
#include "common/proc_text.h"
#include "common/support_linux.h"
#include "launcher_process.h"

extern char** environ;

namespace {

using Fd = support::ScopedFd;
using support::Deadline;
using support::Identify;
using support::IdOf;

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

// What this install's launcher goes by: the file the launcher's name leads to, and the names and
// directories its exe link can show in a process running it. A launcher's name that is a symbolic
// link shows as its target (the kernel resolves it), so the target's name and directory count too.
struct InstallLauncher {
  FileId here;                     // the current directory
  bool has_file = false;           // the launcher's name leads to a file...
  FileId file;                     // ...this one
  bool has_target = false;         // the name is a symbolic link to a file...
  char target_name[NAME_MAX + 1];  // ...of this name...
  size_t target_len = 0;
  FileId target_dir;  // ...in this directory
};

// Splits `path` (NUL-terminated, `len` long) at its last slash: the name's offset, or 0 when it
// has no directory.
size_t NameOffset(const char* path, size_t len) {
  size_t base = len;
  while (base > 0 && path[base - 1] != '/') --base;
  return base;
}

// The directory of `path` whose name starts at `base` (> 0), by identity.
bool IdentifyDirectory(char* path, size_t base, FileId* id) {
  const char saved = path[base == 1 ? 1 : base - 1];
  path[base == 1 ? 1 : base - 1] = '\0';  // "/" kept for the root
  const bool known = Identify(path, id);
  path[base == 1 ? 1 : base - 1] = saved;
  return known;
}

bool LookAtInstall(InstallLauncher* l) {
  if (!Identify(".", &l->here)) return false;
  struct stat st;
  if (lstat(kLauncherExeName, &st) != 0) return true;  // only a replaced build's name can match
  if (!S_ISLNK(st.st_mode)) {
    l->has_file = true;
    l->file = IdOf(st);
    return true;
  }
  const int fd = open(kLauncherExeName, O_PATH | O_CLOEXEC);
  if (fd < 0) return true;  // a dangling link
  Fd file(fd);
  if (fstat(file.get(), &st) != 0) return true;
  l->has_file = true;
  l->file = IdOf(st);
  // Where the link leads, as the kernel spells it in an exe link. Past PATH_MAX only the file's
  // identity is known, which is all a process's exe link that long can be matched on anyway.
  char path[32], target[PATH_MAX];
  snprintf(path, sizeof path, "/proc/self/fd/%d", file.get());
  const ssize_t n = readlink(path, target, sizeof target - 1);
  if (n <= 0) return true;
  target[n] = '\0';
  const size_t base = NameOffset(target, static_cast<size_t>(n));
  const size_t len = static_cast<size_t>(n) - base;
  if (base == 0 || len == 0 || len > NAME_MAX) return true;
  if (!IdentifyDirectory(target, base, &l->target_dir)) return true;
  memcpy(l->target_name, target + base, len);
  l->target_len = len;
  l->has_target = true;
  return true;
}

// Which of this install's launcher names `name` (`len` bytes) is: kOwnName, kTargetName, both
// (a link to a file of the launcher's name elsewhere), or 0. This compare is all most processes
// cost.
constexpr int kOwnName = 1, kTargetName = 2;
int NameMatch(const InstallLauncher& l, const char* name, size_t len) {
  constexpr size_t kNameLen = sizeof kLauncherExeName - 1;
  int match = 0;
  if (len == kNameLen && memcmp(name, kLauncherExeName, kNameLen) == 0) match |= kOwnName;
  if (l.has_target && len == l.target_len && memcmp(name, l.target_name, len) == 0) {
    match |= kTargetName;
  }
  return match;
}

// True when the process `pid` (as its /proc entry name) runs this install's launcher: the exe
// link, less the " (deleted)" the kernel adds to a file whose name went, names the launcher's name
// (or its link target) in this install's directory, that directory compared by device and inode
// rather than by spelling. So a build replaced or deleted while it runs is still this install's,
// and a launcher of another install, or a hard link of ours in another directory, is not: ending it
// would stop someone else's launcher. An exe link too long to read (an install 4 KiB deep) is
// matched on the running file's identity alone. A zombie has no exe link, nor has a process we may
// not inspect.
bool IsLauncherEntry(int proc, const char* pid, const InstallLauncher& l) {
  char path[32];
  if (snprintf(path, sizeof path, "%s/exe", pid) >= static_cast<int>(sizeof path)) return false;
  char target[PATH_MAX];
  const ssize_t n = readlinkat(proc, path, target, sizeof target - 1);
  if (n < 0 && errno == ENAMETOOLONG) {
    struct stat running;
    return l.has_file && fstatat(proc, path, &running, 0) == 0 && IdOf(running) == l.file;
  }
  if (n <= 0) return false;
  target[n] = '\0';
  const size_t len = static_cast<size_t>(n);
  const size_t base = NameOffset(target, len);
  int match = NameMatch(l, target + base, len - base);
  const size_t kept = proc_text::WithoutDeletedSuffix(target + base, len - base);
  if (kept != len - base) {
    const int stripped = NameMatch(l, target + base, kept);
    // The suffix is the kernel's unless the name with it still leads to the running file: a file
    // can be named "Korvanix Launcher 2.0.exe (deleted)" too.
    struct stat named, running;
    if (stripped != 0 && !(lstat(target, &named) == 0 && fstatat(proc, path, &running, 0) == 0 &&
                           IdOf(named) == IdOf(running))) {
      match = stripped;
    }
  }
  if (match == 0 || base == 0) return false;
  FileId dir;
  return IdentifyDirectory(target, base, &dir) &&
         (((match & kOwnName) && dir == l.here) || ((match & kTargetName) && dir == l.target_dir));
}

// Calls `found` with each of this install's launcher processes in pid order (the order /proc lists
// them in) until it returns false, from where the walk of `proc` stands (the start, on a fresh
// descriptor).
template <typename Found>
void ForEachLauncher(int proc, const InstallLauncher& l, Found found) {
  support::ForEachEntry(proc, [&](const char* name) {
    if (name[0] < '1' || name[0] > '9') return true;  // not a process: "self", "sys", ...
    long pid = 0;
    const char* c = name;
    for (; *c >= '0' && *c <= '9' && pid < INT_MAX / 10; ++c) pid = pid * 10 + (*c - '0');
    return *c != '\0' || !IsLauncherEntry(proc, name, l) || found(static_cast<pid_t>(pid));
  });
}

// The state letter of process `pid` in /proc/PID/stat and its start time, or 0 when it is gone.
char ProcessState(int proc, pid_t pid, unsigned long long* start) {
  char path[32];
  snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
  char text[1024];
  return support::ReadText(proc, path, text, sizeof text) ? proc_text::StatState(text, start) : 0;
}

// One process of the launcher being ended: pinned by a pidfd, or, where the kernel or a sandbox
// refuses pidfds (kernels before 5.3; seccomp answers EPERM or ENOSYS), known by its pid and start
// time only, so that a pid reused by another process reads as the end.
struct Ending {
  pid_t pid;
  int pidfd;  // -1: by pid only
  unsigned long long start;
  bool ended;
};

// How many processes are ended at once; a launcher of more is ended batch by batch.
constexpr int kBatch = 64;

// Pins the process `e.pid` names and, with `ask`, asks with the null signal that it may be ended:
// its pidfd into `e.pidfd`, or -1 where only its pid can be used. False when it may not be ended.
// A process gone meanwhile, or whose pid was reused, is marked ended.
bool Pin(int proc, const InstallLauncher& l, bool ask, Ending& e) {
  e.pidfd = static_cast<int>(syscall(SYS_pidfd_open, e.pid, 0));
  int error = e.pidfd < 0 ? errno : 0;
  if (e.pidfd >= 0) {
    // The pid may have been reused between the walk and the open; now that the pidfd pins the
    // process, make sure it is still the launcher.
    char name[16];
    snprintf(name, sizeof name, "%d", static_cast<int>(e.pid));
    e.ended = !IsLauncherEntry(proc, name, l);
    if (e.ended || !ask || syscall(SYS_pidfd_send_signal, e.pidfd, 0, nullptr, 0) == 0) {
      return true;
    }
    error = errno;
    close(e.pidfd);
    e.pidfd = -1;
  }
  if (error == ESRCH) return e.ended = true;
  if (error != EPERM && error != ENOSYS) return false;
  // Kernels before 5.3 have no pidfd, and sandboxes refuse it (seccomp answers EPERM or ENOSYS):
  // the pid found by the walk is all there is. A real refusal, another user's launcher, fails
  // here too.
  if (ProcessState(proc, e.pid, &e.start) == 0) return e.ended = true;
  if (!ask || kill(e.pid, 0) == 0) return true;
  return errno == ESRCH && (e.ended = true);
}

// Waits until every process of `batch` has ended (gone, or a zombie: its memory released, its
// files closed) or `deadline` has passed. A pidfd is readable at that point; a process
// known by pid only is looked at every few milliseconds.
void AwaitBatch(int proc, Ending* batch, int count, const Deadline& deadline) {
  for (;;) {
    struct pollfd fds[kBatch];
    int watched = 0;
    bool by_pid = false;
    for (int i = 0; i < count; ++i) {
      Ending& e = batch[i];
      if (e.ended) continue;
      if (e.pidfd >= 0) {
        fds[watched++] = {e.pidfd, POLLIN, 0};
        continue;
      }
      unsigned long long start = 0;
      const char state = ProcessState(proc, e.pid, &start);
      e.ended = state == 0 || state == 'Z' || state == 'X' || start != e.start;
      by_pid = by_pid || !e.ended;
    }
    const int left = deadline.LeftMs();
    if ((watched == 0 && !by_pid) || left == 0) return;
    poll(fds, static_cast<nfds_t>(watched), by_pid ? 2 : left);
    for (int i = 0, w = 0; i < count; ++i) {
      if (batch[i].ended || batch[i].pidfd < 0) continue;
      if (fds[w++].revents != 0) batch[i].ended = true;
    }
  }
}

// Ends the processes `pids` names, all or none: when one of them may not be ended, none is and
// the result is false. SIGKILL is the POSIX counterpart of TerminateProcess, an end the process
// cannot refuse or delay. POSIX has no way to impose an exit code on another process, so the exit
// code 0 that Windows sets has no equivalent here.
bool EndBatch(int proc, const InstallLauncher& l, const pid_t* pids, int count,
              const Deadline& deadline) {
  Ending batch[kBatch];
  int pinned = 0;
  bool ok = true;
  // One process alone needs no asking: its refusal ends nothing.
  for (; ok && pinned < count; ++pinned) {
    batch[pinned] = {pids[pinned], -1, 0, false};
    ok = Pin(proc, l, count > 1, batch[pinned]);
  }
  for (int i = 0; ok && i < pinned; ++i) {
    Ending& e = batch[i];
    if (e.ended) continue;
    long sent = e.pidfd >= 0 ? syscall(SYS_pidfd_send_signal, e.pidfd, SIGKILL, nullptr, 0)
                             : kill(e.pid, SIGKILL);
    // A sandbox that allows pidfd_open but not the signal: the pid is all there is.
    if (sent != 0 && e.pidfd >= 0 && (errno == EPERM || errno == ENOSYS))
      sent = kill(e.pid, SIGKILL);
    if (sent != 0 && errno != ESRCH) ok = false;
  }
  if (ok) AwaitBatch(proc, batch, pinned, deadline);
  for (int i = 0; i < pinned; ++i) {
    if (batch[i].pidfd >= 0) close(batch[i].pidfd);
  }
  return ok;
}

}  // namespace

bool IsLauncherRunning() {
  Fd proc(OpenProcList());
  InstallLauncher install;
  if (proc.get() < 0 || !LookAtInstall(&install)) return false;
  bool found = false;
  ForEachLauncher(proc.get(), install, [&](pid_t) { return !(found = true); });
  return found;
}

bool TerminateLauncher() {
  // A fresh look: the launcher seen a moment ago may have gone.
  Fd proc(OpenProcList());
  InstallLauncher install;
  if (proc.get() < 0 || !LookAtInstall(&install)) return false;
  const Deadline deadline(kLauncherEndWaitMs);
  // Every process of the launcher, a bundle that runs itself again as its app or helpers from its
  // own executable included: a process of the old build left running would keep the new one from
  // being the only launcher. Each walk ends what it found; one that finds none ends the work. A
  // process started meanwhile (the launcher's own child) is found by the next walk.
  bool any = false;
  for (;;) {
    if (any) lseek(proc.get(), 0, SEEK_SET);  // the next walk from the start
    pid_t pids[kBatch];
    int count = 0;
    ForEachLauncher(proc.get(), install, [&](pid_t pid) {
      pids[count++] = pid;
      return count < kBatch;
    });
    if (count == 0) return any;
    if (!EndBatch(proc.get(), install, pids, count, deadline)) return false;
    any = true;
    // Past the bound, the run goes on without the end.
    if (deadline.Passed()) return true;
  }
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

bool StartLauncher(int* error) {
  // Like CreateProcess with inheritance off: the launcher gets standard input, output and error
  // and no other descriptor, not even one our own caller leaked to us. Of those, only a terminal
  // passes on as it is; any other stream (a pipe, a socket, a file, or none) reaches the launcher
  // as /dev/null. A pipe's only reader is often the launcher this run has ended, and the new one
  // would die on its first write; a caller reading our output to its end would wait for the
  // launcher's. A start that failed is tried once more, without /dev/null. The launcher starts
  // with an empty signal mask and every signal at its default disposition, whatever the run held
  // off and whatever our caller blocked or ignored.
  *error = SpawnLauncher(false);
  if (*error != 0) *error = SpawnLauncher(true);
  return *error == 0;
}
