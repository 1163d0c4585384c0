// Run guards on Linux: a blocked signal mask, flock on the directory, fsync of the directory.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include "run_guards.h"

void HoldOffInterruptions() {
  // Blocked rather than ignored: one call covers them all and leaves every disposition as it was,
  // and SIGPIPE blocked still turns a write to a closed pipe into EPIPE, so a lost result line is
  // all that is lost. A signal that arrives stays pending and dies with the process once the run
  // has returned. StartLauncher gives the launcher an empty mask and default dispositions.
  sigset_t held;
  sigemptyset(&held);
  static const int kHeld[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE};
  for (const int sig : kHeld) sigaddset(&held, sig);
  sigprocmask(SIG_BLOCK, &held, nullptr);
}

int RunExclusively(int (*run)()) {
  // The lock an integrator's launcher can take too: flock(LOCK_EX) on the directory itself. It
  // goes with the descriptor, so it ends with the process whatever ends it, and close-on-exec
  // keeps the launcher from holding it.
  const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    int locked;
    do {
      locked = flock(dir, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    // Not locked (a file system without flock): the run goes on alone, as it did before locks.
  }
  const int status = run();
  if (dir >= 0) close(dir);
  return status;
}

void SyncDirectory() {
  const int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  fsync(dir);
  close(dir);
}
