// Run guards on Linux: a blocked signal mask and flock on the directory.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/contract.h"
#include "common/proc_text.h"
#include "common/support_linux.h"
#include "run_guards.h"

namespace {

using support::IdOf;
using support::ScopedFd;

// True when the open file description behind `fd` itself holds a flock, as its fdinfo lists
// ("lock:\t1: FLOCK  ADVISORY  WRITE ..."): a lock on the same directory through another
// description is not listed there.
bool DescriptionHoldsLock(int fd) {
  char path[40];
  snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
  char text[4096];
  return support::ReadText(AT_FDCWD, path, text, sizeof text) && proc_text::HoldsFlockWrite(text);
}

// True when one of the descriptors this process was started with is the directory `dir` with the
// update lock on it: our caller took the lock and handed it down (a launcher that forgot
// close-on-exec, or `flock . ./update`). That lock is the run's; waiting on it would wait forever.
// A descriptor list that cannot be read to its end may miss it: the run then waits for the lock as
// a second run does and, past the wait, ends touching nothing.
bool HandedDownLock(int dir) {
  struct stat self;
  if (fstat(dir, &self) != 0) return false;
  const ScopedFd fds(open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fds.valid()) return false;
  bool found = false;
  (void)support::ForEachEntry(fds.get(), [&](const char* name) {
    if (name[0] < '0' || name[0] > '9') return true;
    const int fd = atoi(name);
    struct stat st;
    if (fd == dir || fd == fds.get() || fstat(fd, &st) != 0) return true;
    found = S_ISDIR(st.st_mode) && SameFile(IdOf(st), IdOf(self)) && DescriptionHoldsLock(fd);
    return !found;
  });
  return found;
}

enum class Lock { kTaken, kNone, kBusy };

// flock has no timeout: the lock is tried again every few milliseconds until kLockWaitMs.
Lock TakeLock(int dir) {
  if (flock(dir, LOCK_EX | LOCK_NB) == 0) return Lock::kTaken;
  if (errno != EWOULDBLOCK) return Lock::kNone;  // a file system without flock
  if (HandedDownLock(dir)) return Lock::kTaken;
  Lock lock = Lock::kBusy;
  support::RetryUntil(support::Deadline(kLockWaitMs), 2, [&] {
    if (flock(dir, LOCK_EX | LOCK_NB) == 0) {
      lock = Lock::kTaken;
    } else if (errno != EWOULDBLOCK && errno != EINTR) {
      lock = Lock::kNone;
    }
    return lock != Lock::kBusy;
  });
  return lock;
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

int RunExclusively(int (*run)(), int if_busy) {
  // The lock an integrator's launcher can take too: flock(LOCK_EX) on the directory itself. It
  // goes with the descriptor, so it ends with the process whatever ends it, and close-on-exec
  // keeps the launcher from holding it. A directory we may not read cannot be opened: the run is
  // unlocked there.
  const ScopedFd dir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const Lock lock = dir.valid() ? TakeLock(dir.get()) : Lock::kNone;
  return lock == Lock::kBusy ? if_busy : run();
}
