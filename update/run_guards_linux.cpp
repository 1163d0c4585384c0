// Run guards on Linux: a blocked signal mask, no parent-death signal, flock on the directory,
// fsync of the directory.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "run_guards.h"

namespace {

// True when the open file description behind `fd` itself holds a flock, as its fdinfo lists
// ("lock:\t1: FLOCK  ADVISORY  WRITE ..."): a lock on the same directory through another
// description is not listed there.
bool DescriptionHoldsLock(int fd) {
  char path[40];
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  const int info = open(path, O_RDONLY | O_CLOEXEC);
  if (info < 0) return false;
  char text[4096];
  const ssize_t n = read(info, text, sizeof text - 1);
  close(info);
  if (n <= 0) return false;
  text[n] = '\0';
  for (const char* line = text; line != nullptr && *line != '\0';) {
    if (strncmp(line, "lock:", 5) == 0 && strstr(line, "FLOCK") != nullptr) {
      const char* end = strchr(line, '\n');
      const char* write = strstr(line, "WRITE");
      if (write != nullptr && (end == nullptr || write < end)) return true;
    }
    line = strchr(line, '\n');
    if (line != nullptr) ++line;
  }
  return false;
}

// True when one of the descriptors this process was started with is the directory `dir` with the
// update lock on it: our caller took the lock and handed it down (a launcher that forgot
// close-on-exec, or `flock . ./update`). That lock is the run's; waiting on it would wait forever.
bool HandedDownLock(int dir) {
  struct stat self;
  if (fstat(dir, &self) != 0) return false;
  const int fds = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return false;
  bool found = false;
  alignas(struct dirent64) char buf[4096];
  long n;
  while (!found && (n = syscall(SYS_getdents64, fds, buf, sizeof buf)) > 0) {
    for (long off = 0; off < n && !found;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + off);
      off += entry->d_reclen;
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      const int fd = atoi(entry->d_name);
      struct stat st;
      if (fd == dir || fd == fds || fstat(fd, &st) != 0) continue;
      found = S_ISDIR(st.st_mode) && st.st_dev == self.st_dev && st.st_ino == self.st_ino &&
              DescriptionHoldsLock(fd);
    }
  }
  close(fds);
  return found;
}

enum class Lock { kTaken, kNone, kBusy };

// flock has no timeout: the lock is tried again every few milliseconds until kLockWaitMs.
Lock TakeLock(int dir) {
  if (flock(dir, LOCK_EX | LOCK_NB) == 0) return Lock::kTaken;
  if (errno != EWOULDBLOCK) return Lock::kNone;  // a file system without flock
  if (HandedDownLock(dir)) return Lock::kTaken;
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    const struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
    if (flock(dir, LOCK_EX | LOCK_NB) == 0) return Lock::kTaken;
    if (errno != EWOULDBLOCK && errno != EINTR) return Lock::kNone;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long waited_ms =
        (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / (1000 * 1000);
    if (waited_ms >= kLockWaitMs) return Lock::kBusy;
  }
}

}  // namespace

void HoldOffInterruptions() {
  // Blocked rather than ignored: one call covers them all and leaves every disposition as it was.
  // SIGPIPE and SIGXFSZ blocked turn a write to a closed pipe or past the file-size limit into an
  // error (EPIPE, EFBIG), and SIGTTOU blocked lets a background run write to its terminal, so a
  // lost result line is all that is lost. SIGIO is what the kernel sends the holder of a lease
  // when someone opens the file for writing; the staged build's check holds one for a moment. A
  // signal that arrives stays pending and dies with the process once the run has returned.
  // StartLauncher gives the launcher an empty mask and default dispositions.
  sigset_t held;
  sigemptyset(&held);
  static const int kHeld[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM, SIGPIPE,
                              SIGXFSZ, SIGTTOU, SIGTTIN, SIGTSTP, SIGIO};
  for (const int sig : kHeld) sigaddset(&held, sig);
  sigprocmask(SIG_BLOCK, &held, nullptr);
}

// Linux has no job to leave; the parent-death signal is gone before main (entry_linux*).
bool RunInDetachedCopy(int*) { return false; }

bool RunOutlivesLauncher() { return true; }

int RunExclusively(int (*run)(), int if_busy) {
  // The lock an integrator's launcher can take too: flock(LOCK_EX) on the directory itself. It
  // goes with the descriptor, so it ends with the process whatever ends it, and close-on-exec
  // keeps the launcher from holding it. A directory we may not read cannot be opened: the run is
  // unlocked there.
  const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const Lock lock = dir >= 0 ? TakeLock(dir) : Lock::kNone;
  const int status = lock == Lock::kBusy ? if_busy : run();
  if (dir >= 0) close(dir);
  return status;
}

void SyncDirectory() {
  const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  // vfat keeps a directory's entries in the block device's buffers, which fsync of the directory
  // does not write: a power cut after the run could find the old names, or none. syncfs writes
  // them, with whatever else of that file system is unwritten.
  constexpr long kMsdosMagic = 0x4d44;
  struct statfs fs;
  if (fstatfs(dir, &fs) == 0 && fs.f_type == kMsdosMagic) {
    syncfs(dir);
  } else {
    fsync(dir);
  }
  close(dir);
}
