// Launcher process services on Linux: a /proc walk stands in for the Toolhelp snapshot, a pidfd
// for the process handle, a clone that shares the run's memory until its execveat for
// CreateProcessA.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/contract.h"
#include "common/path_rules.h"
#include "common/proc_text.h"
#include "common/support_linux.h"
#include "ending.h"
#include "launcher_process.h"

extern char** environ;

namespace {

using Fd = support::ScopedFd;
using support::Deadline;
using support::Identify;
using support::IdOf;

// "./" and the launcher name: a path with a slash, so execve takes the launcher from the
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

using ending::Seen;

int OpenProcList() { return open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// An errno that means "this process is gone" (or "this name leads nowhere"), as opposed to "could
// not look".
bool Gone(int error) { return error == ENOENT || error == ESRCH || error == ENOTDIR; }

// What a look that failed with `error` saw: a process gone, a failure that passes (interrupted, or
// no memory or descriptor left for now: the walk is made again), or no answer.
Seen SeenAfter(int error) {
  if (Gone(error)) return Seen::kGone;
  const bool passing =
      error == EINTR || error == EAGAIN || error == ENOMEM || error == EMFILE || error == ENFILE;
  return passing ? Seen::kNotNow : Seen::kUnknown;
}

// A look that could not be made for `error`, where nothing can be gone: it passes, or is no answer.
Seen NoAnswer(int error) {
  return SeenAfter(error) == Seen::kNotNow ? Seen::kNotNow : Seen::kUnknown;
}

bool NotIt(Seen seen) { return seen == Seen::kNotOurs || seen == Seen::kGone; }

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
  proc_text::LauncherNames names() const {
    return {kLauncherExeName, sizeof kLauncherExeName - 1, has_target ? target_name : nullptr,
            target_len};
  }
};

// The directory a process of the launcher last showed, as its exe link spells it (with its final
// slash), and its identity: the processes of one launcher share it, so a walk stats it once rather
// than once per process. Each walk has its own, so a directory renamed meanwhile is looked at
// again; the look at one process after it is pinned has none.
struct SeenDirectory {
  char path[PATH_MAX];
  size_t len = 0;
  FileId id;
};

// Splits `path` (NUL-terminated, `len` long) at its last slash: the name's offset, or 0 when it
// has no directory.
size_t NameOffset(const char* path, size_t len) { return path_rules::NameOffset(path, len, '/'); }

// The directory of `path` whose name starts at `base` (> 0), by identity: kGone when it is gone
// (no directory of it can be this install's).
Seen IdentifyDirectory(char* path, size_t base, FileId* id) {
  const size_t end = path_rules::LinuxDirectoryLength(base);
  const char saved = path[end];
  path[end] = '\0';
  const bool known = Identify(path, id);
  const int error = errno;
  path[end] = saved;
  return known ? Seen::kRead : SeenAfter(error);
}

// kRead when the install was looked at; otherwise no process can be told to be its launcher or
// not (kUnknown, or kNotNow for a passing failure).
Seen LookAtInstall(InstallLauncher* l) {
  if (!Identify(".", &l->here)) return NoAnswer(errno);
  struct stat st;
  // Without a file, only a replaced build's name can match.
  if (lstat(kLauncherExeName, &st) != 0) return errno == ENOENT ? Seen::kRead : NoAnswer(errno);
  // Only a name the run may act on, and through a link only a file it may act on: another user's
  // link to a program others run would have every process of that program ended. Such a name is
  // no install the run can look at.
  if (!support::ActsOn(st, true)) return Seen::kUnknown;
  if (!S_ISLNK(st.st_mode)) {
    l->has_file = true;
    l->file = IdOf(st);
    return Seen::kRead;
  }
  const int fd = open(kLauncherExeName, O_PATH | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Seen::kRead : NoAnswer(errno);  // ENOENT: a dangling link
  Fd file(fd);
  if (fstat(file.get(), &st) != 0) return NoAnswer(errno);
  if (!support::ActsOn(st, false)) return Seen::kUnknown;
  l->has_file = true;
  l->file = IdOf(st);
  // Where the link leads, as the kernel spells it in an exe link. Past PATH_MAX only the file's
  // identity is known, which is all a process's exe link that long can be matched on anyway.
  char path[32], target[PATH_MAX];
  snprintf(path, sizeof path, "/proc/self/fd/%d", file.get());
  const ssize_t n = readlink(path, target, sizeof target - 1);
  if (n < 0) return errno == ENAMETOOLONG ? Seen::kRead : NoAnswer(errno);
  target[n] = '\0';
  const size_t base = NameOffset(target, static_cast<size_t>(n));
  const size_t len = static_cast<size_t>(n) - base;
  if (base == 0 || len == 0 || len > NAME_MAX) return Seen::kRead;
  const Seen dir = IdentifyDirectory(target, base, &l->target_dir);
  if (dir != Seen::kRead) return dir == Seen::kNotNow ? dir : Seen::kUnknown;
  memcpy(l->target_name, target + base, len);
  l->target_len = len;
  l->has_target = true;
  return Seen::kRead;
}

// Whether the process whose exe link `link` (relative to /proc, open at `proc`) reads `target`
// (`len` bytes, NUL-terminated) runs this install's launcher: the link, less the " (deleted)" the
// kernel adds to a file whose name went, names the launcher's name (or its link target) in this
// install's directory, that directory compared by device and inode rather than by spelling. So a
// build replaced or deleted while it runs is still this install's, and a launcher of another
// install, or a hard link of ours in another directory, is not: ending it would stop someone
// else's launcher. `cache`, where there is one, keeps the directory last looked at.
Seen MatchExeLink(int proc, const char* link, char* target, size_t len, const InstallLauncher& l,
                  SeenDirectory* cache) {
  const size_t base = NameOffset(target, len);
  const int match = proc_text::ExeLinkNames(l.names(), target + base, len - base, [&] {
    struct stat named, running;
    return lstat(target, &named) == 0 && fstatat(proc, link, &running, 0) == 0 &&
           SameFile(IdOf(named), IdOf(running));
  });
  if (match == 0 || base == 0) return Seen::kNotOurs;
  FileId dir;
  if (cache != nullptr && base == cache->len && memcmp(target, cache->path, base) == 0) {
    dir = cache->id;
  } else {
    const Seen known = IdentifyDirectory(target, base, &dir);
    if (known != Seen::kRead) return known;
    if (cache != nullptr) {
      memcpy(cache->path, target, base);
      cache->len = base;
      cache->id = dir;
    }
  }
  return ((match & proc_text::kOwnName) && SameFile(dir, l.here)) ||
                 ((match & proc_text::kTargetName) && SameFile(dir, l.target_dir))
             ? Seen::kOurs
             : Seen::kNotOurs;
}

// Reads the exe link `link` (relative to /proc) and matches it. An exe link too long to read (an
// install 4 KiB deep) is matched on the running file's identity alone. *`error` is the errno of a
// link that could not be read at all, 0 otherwise.
Seen LookAtExeLink(int proc, const char* link, const InstallLauncher& l, SeenDirectory* cache,
                   int* error) {
  *error = 0;
  char target[PATH_MAX];
  const ssize_t n = readlinkat(proc, link, target, sizeof target - 1);
  if (n > 0) {
    target[n] = '\0';
    return MatchExeLink(proc, link, target, static_cast<size_t>(n), l, cache);
  }
  if (n == 0 || errno != ENAMETOOLONG) {
    *error = n == 0 ? EIO : errno;
    return SeenAfter(*error);
  }
  struct stat running;
  if (fstatat(proc, link, &running, 0) != 0) return SeenAfter(errno);
  return l.has_file && SameFile(IdOf(running), l.file) ? Seen::kOurs : Seen::kNotOurs;
}

// Reads the file `what` of the /proc entry `pid` into `text`: kRead when it could, kGone when the
// process is gone, kUnknown or kNotNow when it could not be read.
Seen ReadFromProc(int proc, const char* pid, const char* what, char* text, size_t size) {
  char path[32];
  snprintf(path, sizeof path, "%s/%s", pid, what);
  errno = 0;
  if (support::ReadText(proc, path, text, size)) return Seen::kRead;
  return SeenAfter(errno);
}

// A process whose main thread has ended runs on in its other threads: its leader is a zombie with
// no exe link, and a live thread's names the program.
Seen LookAtLiveThread(int proc, const char* pid, const InstallLauncher& l, SeenDirectory* cache) {
  char path[64];
  snprintf(path, sizeof path, "%s/task", pid);
  const Fd tasks(openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks.valid()) return SeenAfter(errno);
  Seen seen = Seen::kNotOurs;
  const bool read = support::ForEachEntry(tasks.get(), [&](const char* tid) {
    if (tid[0] < '1' || tid[0] > '9' || strcmp(tid, pid) == 0) return true;
    char link[2 * NAME_MAX + 16];
    snprintf(link, sizeof link, "%s/task/%s/exe", pid, tid);
    int error;
    seen = LookAtExeLink(proc, link, l, cache, &error);
    // A thread that has just ended: another may still run.
    const bool gone = seen == Seen::kGone;
    if (gone) seen = Seen::kNotOurs;
    return gone;
  });
  return read ? seen : SeenAfter(errno);
}

// Whether the process `pid` (its /proc entry name) runs this install's launcher. Where its exe
// link cannot be read, its stat line tells why: a process gone meanwhile, a zombie or a kernel
// thread is not the launcher; a leader that ended is looked at through its live threads; a process
// that hides its executable (not dumpable, file capabilities) and goes by the launcher's name
// cannot be told from it, unless it is another user's, which a run without privileges could not
// end anyway and which belongs to no install of this run's user. Any other failure is no answer.
Seen LookAtProcess(int proc, const char* pid, const InstallLauncher& l, SeenDirectory* cache) {
  char path[64];
  snprintf(path, sizeof path, "%s/exe", pid);
  int error;
  const Seen seen = LookAtExeLink(proc, path, l, cache, &error);
  if (error == 0 || (!Gone(error) && error != EACCES && error != EPERM)) return seen;
  char text[1024];
  proc_text::Stat stat;
  const Seen read = ReadFromProc(proc, pid, "stat", text, sizeof text);
  if (read != Seen::kRead) return read;
  if (!proc_text::ParseStat(text, &stat)) return Seen::kUnknown;
  if (Gone(error)) {
    return stat.state == 'Z' && stat.threads > 1 ? LookAtLiveThread(proc, pid, l, cache)
                                                 : Seen::kGone;
  }
  if (!proc_text::MayBeNamed(l.names(), stat.name, stat.name_len)) return Seen::kNotOurs;
  char status[4096];
  const Seen status_read = ReadFromProc(proc, pid, "status", status, sizeof status);
  if (status_read != Seen::kRead) return status_read;
  long uid = -1;
  if (!proc_text::RealUid(status, &uid)) return Seen::kUnknown;
  return geteuid() == 0 || uid == static_cast<long>(getuid()) || uid == static_cast<long>(geteuid())
             ? Seen::kUnknown
             : Seen::kNotOurs;
}

// The pid a /proc entry names, or 0 when it is no process ("self", "sys", ...).
pid_t PidOf(const char* name) {
  if (name[0] < '1' || name[0] > '9') return 0;
  long pid = 0;
  const char* c = name;
  for (; *c >= '0' && *c <= '9' && pid < INT_MAX / 10; ++c) pid = pid * 10 + (*c - '0');
  return *c == '\0' ? static_cast<pid_t>(pid) : 0;
}

// The start time of process `pid` in /proc/PID/stat: kRead with it while the process runs,
// kGone once it is gone or has ended (a zombie), kUnknown when its stat line cannot be read.
Seen RunningSince(int proc, pid_t pid, unsigned long long* start) {
  char name[16], text[1024];
  snprintf(name, sizeof name, "%d", static_cast<int>(pid));
  proc_text::Stat stat;
  const Seen read = ReadFromProc(proc, name, "stat", text, sizeof text);
  if (read != Seen::kRead) return read == Seen::kGone ? read : Seen::kUnknown;
  if (!proc_text::ParseStat(text, &stat)) return Seen::kUnknown;
  *start = stat.start;
  return stat.state == 'Z' || stat.state == 'X' ? Seen::kGone : Seen::kRead;
}

// The process calls the ending policy makes, over a /proc walk and pidfds.
class Processes {
 public:
  // One process of the launcher: pinned by a pidfd, or, where the kernel, a sandbox or the
  // descriptor limit refuses pidfds, known by its pid and start time only, so that a pid reused by
  // another process reads as the end.
  struct Process {
    pid_t pid;
    int pidfd;  // -1: by pid only
    unsigned long long start;
    bool ended;
  };

  // Offers the run's own parent first, with `first` (the launcher in the usual case), then each
  // process in pid order, with what a look at it saw. The process list and the install are
  // looked at again by each walk until both could be: a walk made again after a passing failure
  // starts from either.
  template <typename Visit>
  Seen Candidates(bool first, Visit visit) {
    if (!proc_.valid()) {
      proc_.reset(OpenProcList());
      if (!proc_.valid()) return NoAnswer(errno);
    } else if (lseek(proc_.get(), 0, SEEK_SET) != 0) {
      return NoAnswer(errno);
    }
    if (!install_known_) {
      l_ = InstallLauncher{};
      const Seen install = LookAtInstall(&l_);
      if (install != Seen::kRead) return install;
      install_known_ = true;
    }
    SeenDirectory seen_dir;
    if (first) {
      char name[16];
      const pid_t parent = getppid();
      snprintf(name, sizeof name, "%d", static_cast<int>(parent));
      if (parent > 1 &&
          !visit(Process{parent, -1, 0, false}, LookAtProcess(proc_.get(), name, l_, &seen_dir))) {
        return Seen::kRead;
      }
    }
    const bool read = support::ForEachEntry(proc_.get(), [&](const char* name) {
      const pid_t pid = PidOf(name);
      return pid == 0 ||
             visit(Process{pid, -1, 0, false}, LookAtProcess(proc_.get(), name, l_, &seen_dir));
    });
    return read ? Seen::kRead : NoAnswer(errno);
  }

  // Before a walk is made again: a moment for what passes to pass.
  static void Pause() {
    const struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }

  // Pins the process and, unless it is the only one, asks with the null signal that it may be
  // ended: the refusal of one alone ends nothing anyway.
  ending::Opened Open(Process& p, bool alone) {
    // The init of this PID namespace: the kernel drops a SIGKILL sent to it from inside.
    if (p.pid == 1) return ending::Opened::kRefused;
    p.pidfd = static_cast<int>(syscall(SYS_pidfd_open, p.pid, 0));
    int error = p.pidfd < 0 ? errno : 0;
    if (p.pidfd >= 0) {
      // The pid may have been reused between the walk and the open; now that the pidfd pins the
      // process, make sure it is still the launcher.
      const Seen seen = Recheck(p);
      if (seen == Seen::kOurs &&
          (alone || syscall(SYS_pidfd_send_signal, p.pidfd, 0, nullptr, 0) == 0)) {
        return ending::Opened::kOpen;
      }
      error = seen == Seen::kOurs ? errno : NotIt(seen) ? ESRCH : EIO;
      close(p.pidfd);
      p.pidfd = -1;
    }
    if (Gone(error)) return Ended(p);
    // Kernels before 5.3 have no pidfd, sandboxes refuse it (seccomp answers EPERM or ENOSYS),
    // and a launcher of more processes than descriptors are left: the pid found by the walk is all
    // there is. A real refusal, another user's launcher, fails at the null signal.
    if (error != EPERM && error != ENOSYS && error != EMFILE && error != ENFILE) {
      return ending::Opened::kRefused;
    }
    const Seen running = RunningSince(proc_.get(), p.pid, &p.start);
    if (running != Seen::kRead) return running == Seen::kGone ? Ended(p) : ending::Opened::kRefused;
    if (alone || kill(p.pid, 0) == 0) return ending::Opened::kOpen;
    return errno == ESRCH ? Ended(p) : ending::Opened::kRefused;
  }

  // SIGKILL is the POSIX counterpart of TerminateProcess, an end the process cannot refuse or
  // delay. POSIX has no way to impose an exit code on another process, so the exit code 0 that
  // Windows sets has no equivalent here.
  bool End(Process& p) {
    if (p.ended) return true;
    if (p.pidfd >= 0) {
      if (syscall(SYS_pidfd_send_signal, p.pidfd, SIGKILL, nullptr, 0) == 0 || errno == ESRCH) {
        return true;
      }
      // A sandbox that allows pidfd_open but not the signal: the pid is all there is.
      if (errno != EPERM && errno != ENOSYS) return false;
      const Seen running = RunningSince(proc_.get(), p.pid, &p.start);
      if (running != Seen::kRead) return running == Seen::kGone;
    }
    // By pid, what was checked is looked at again right before the signal: the same start time
    // and this install's launcher. The pid can still be reused between that look and the kill.
    unsigned long long start = 0;
    const Seen running = RunningSince(proc_.get(), p.pid, &start);
    if (running == Seen::kUnknown) return false;
    if (running == Seen::kGone || start != p.start) return p.ended = true;
    const Seen seen = Recheck(p);
    if (seen != Seen::kOurs) return NotIt(seen) && (p.ended = true);
    return kill(p.pid, SIGKILL) == 0 || errno == ESRCH;
  }

  void Close(Process& p) {
    if (p.pidfd >= 0) close(p.pidfd);
    p.pidfd = -1;
  }

  // Waits until every process has ended (gone, or a zombie: its memory released, its files
  // closed) or `deadline` has passed. A pidfd is readable at that point; a process known by pid
  // only is looked at every few milliseconds.
  void AwaitAll(Process* all, size_t count, const Deadline& deadline) {
    ending::List<Processes, struct pollfd> fds(*this);
    for (size_t i = 0; i < count; ++i) {
      if (!all[i].ended && all[i].pidfd >= 0 && !fds.Add({all[i].pidfd, POLLIN, 0})) return;
    }
    for (;;) {
      bool by_pid = false;
      for (size_t i = 0; i < count; ++i) {
        Process& p = all[i];
        if (p.ended || p.pidfd >= 0) continue;
        unsigned long long start = 0;
        const Seen running = RunningSince(proc_.get(), p.pid, &start);
        p.ended = running == Seen::kGone || (running == Seen::kRead && start != p.start);
        by_pid = by_pid || !p.ended;
      }
      size_t watched = 0;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd >= 0 && fds[i].revents != 0) fds[i].fd = -1;  // ended: poll skips it
        fds[i].revents = 0;
        if (fds[i].fd >= 0) ++watched;
      }
      const int left = deadline.LeftMs();
      if ((watched == 0 && !by_pid) || left == 0) return;
      poll(fds.data(), static_cast<nfds_t>(fds.size()), by_pid ? 2 : left);
    }
  }

  static void* AllocPages(size_t size) { return support::AllocPages(size); }
  static void FreePages(void* p, size_t size) { support::FreePages(p, size); }

 private:
  // A fresh look, with no directory kept from the walk.
  Seen Recheck(const Process& p) {
    char name[16];
    snprintf(name, sizeof name, "%d", static_cast<int>(p.pid));
    return LookAtProcess(proc_.get(), name, l_, nullptr);
  }
  ending::Opened Ended(Process& p) {
    p.ended = true;
    return ending::Opened::kGone;
  }

  Fd proc_{-1};
  InstallLauncher l_;
  bool install_known_ = false;
};

}  // namespace

bool IsLauncherRunning() {
  Processes processes;
  return ending::AnyRunning(processes, Deadline(kLauncherEndWaitMs));
}

ending::Ended TerminateLauncher() {
  // A fresh look: the launcher seen a moment ago may have gone. Every process of the launcher, a
  // bundle that runs itself again as its app or helpers from its own executable included: a
  // process of the old build left running would keep the new one from being the only launcher.
  Processes processes;
  return ending::EndAll(processes, Deadline(kLauncherEndWaitMs));
}

namespace {

// What the new process is to run, and what it reports: the errno of a start that failed before
// its exec or in it, and which, written here, in the memory it shares with the run until then.
struct StartRequest {
  int exe;
  bool no_null;
  int error;
  bool at_exec;  // the exec itself failed: the kernel refused the build, or could not load it now
};

// Reports errno to the run and ends the new process that could not become the launcher.
[[noreturn]] void FailStart(StartRequest* request, bool at_exec) {
  request->error = errno;
  request->at_exec = at_exec;
  _exit(127);
}

// In the new process: a session of its own, so that no terminal, process group or job control of
// the caller's reaches it (a hang-up, a Ctrl+C or a signal to the caller's group); its standard
// streams that are no terminal on /dev/null (or, with `no_null`, on a descriptor that names the
// root directory and can be neither read nor written: O_PATH), every other descriptor closed by
// the exec, every signal at its default disposition and none blocked, then the file open at `exe`
// run. Until the exec it shares the run's memory: only calls that change nothing of it but errno
// and `request`.
int BecomeLauncher(void* arg) {
  StartRequest* const request = static_cast<StartRequest*>(arg);
  // A new process leads no group, so this cannot fail.
  setsid();
  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &defaults, nullptr);
  for (int fd = 0; fd <= 2; ++fd) {
    if (isatty(fd)) continue;
    const int opened = request->no_null ? open("/", O_PATH | O_DIRECTORY)
                                        : open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) FailStart(request, false);
    if (opened != fd) {
      if (dup2(opened, fd) < 0) FailStart(request, false);
      close(opened);
    }
  }
  if (syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  char* const argv[] = {const_cast<char*>(kLauncherExeName), nullptr};
  syscall(SYS_execveat, request->exe, "", argv, environ, AT_EMPTY_PATH);
  // A script's interpreter opens it by a name of its descriptor, which the exec has closed: it is
  // started by its path, which led to the same file a moment ago.
  if (errno == ENOENT) execve(kLauncherPath.text, argv, environ);
  FailStart(request, true);
}

// The new process's stack until its exec: the calls above, with room to spare.
constexpr size_t kStartStackBytes = 32 * 1024;

// Starts the file open at `exe` as the launcher, and does not wait for it: the errno of the start,
// or 0, and in `*at_exec` whether the exec itself failed. The new process shares the run's memory
// and the run is held until its exec or its end, as posix_spawn does: a copy of the run's address
// space (fork) would be made, faulted in and torn down again by the exec while the run waits for
// its result, a millisecond and more of every run on a virtual machine. Every signal is blocked
// meanwhile, so that nothing the run would handle runs in the new process while it shares the run's
// memory; the new process unblocks them once each is at its default.
int SpawnLauncher(int exe, bool no_null, bool* at_exec) {
  StartRequest request = {exe, no_null, 0, false};
  alignas(16) unsigned char stack[kStartStackBytes];
  sigset_t all, held;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &held);
  const pid_t pid =
      clone(BecomeLauncher, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &request);
  const int error = pid < 0 ? errno : request.error;
  *at_exec = pid > 0 && request.at_exec;
  sigprocmask(SIG_SETMASK, &held, nullptr);
  // The process that could not become the launcher has ended: reaped here.
  if (pid > 0 && error != 0) waitpid(pid, nullptr, 0);
  return error;
}

}  // namespace

Started StartLauncher(const FileId* expected, int* error) {
  // Only what the run installed or kept is started, and through the very file checked: another
  // user who can create a free name in the install (a shared, sticky directory) could otherwise
  // put a program of theirs under the launcher's name in the instant the name is free.
  const Fd exe(open(kLauncherExeName, O_PATH | O_CLOEXEC));
  struct stat st;
  if (!exe.valid() || fstat(exe.get(), &st) != 0) {
    *error = errno;
    return Started::kFailed;
  }
  if (expected == nullptr || !SameFile(IdOf(st), *expected)) {
    *error = EACCES;
    return Started::kFailed;
  }
  // Above the standard streams, which the new process replaces before it runs this.
  const Fd high(fcntl(exe.get(), F_DUPFD_CLOEXEC, 3));
  if (!high.valid()) {
    *error = errno;
    return Started::kFailed;
  }
  // Like CreateProcess with inheritance off: the launcher gets standard input, output and error
  // and no other descriptor, not even one our own caller leaked to us. Of those, only a terminal
  // passes on as it is; any other stream (a pipe, a socket, a file, or none) reaches the launcher
  // as /dev/null. A pipe's only reader is often the launcher this run has ended, and the new one
  // would die on its first write; a caller reading our output to its end would wait for the
  // launcher's. A start that failed before its exec is tried once more, without /dev/null. The
  // launcher starts with an empty signal mask and every signal at its default disposition,
  // whatever the run held off and whatever our caller blocked or ignored. A failure that passes
  // (no process slot or memory for now) is tried again within the bound; an exec the kernel
  // refuses for any other reason is a refusal of the build.
  const Deadline deadline(kLauncherEndWaitMs);
  for (;;) {
    bool at_exec;
    *error = SpawnLauncher(high.get(), false, &at_exec);
    if (*error != 0 && !at_exec) *error = SpawnLauncher(high.get(), true, &at_exec);
    if (*error == 0) return Started::kYes;
    const bool passing = *error == EAGAIN || *error == ENOMEM || *error == EINTR ||
                         *error == EMFILE || *error == ENFILE;
    if (!passing) return at_exec ? Started::kRefused : Started::kFailed;
    if (deadline.Passed()) return Started::kFailed;
    const struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}
