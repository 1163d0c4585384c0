// File steps on Linux: stat, rename, renameat2(RENAME_NOREPLACE), link and open.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_steps.h"

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when `name` is a symbolic link that ends at the file `target`.
bool LinksTo(const char* name, const struct stat& target) {
  struct stat st;
  return lstat(name, &st) == 0 && S_ISLNK(st.st_mode) && stat(name, &st) == 0 &&
         SameFile(st, target);
}

}  // namespace

bool FileExists(const char* name) {
  struct stat st;
  return stat(name, &st) == 0 && !S_ISDIR(st.st_mode);
}

void FinishInterruptedMove(const char* staged, const char* current, const char* backup) {
  // Names are compared as they are, links not followed: only a second hard link of the installed
  // file is a leftover, and dropping it leaves that file in place under `current`.
  struct stat installed;
  if (lstat(current, &installed) != 0 || !S_ISREG(installed.st_mode) || installed.st_nlink < 2) {
    return;
  }
  // `staged` there: the replacing move was cut after its link; the new build is installed.
  // `backup` there: the restore was cut likewise; the previous build is back in place.
  const char* const sources[] = {staged, backup};
  for (const char* source : sources) {
    struct stat st;
    if (lstat(source, &st) == 0 && SameFile(st, installed)) unlink(source);
  }
}

bool StagedBuildWaiting(const char* staged, const char* current) {
  struct stat st;
  if (stat(staged, &st) != 0 || S_ISDIR(st.st_mode) || st.st_size == 0) return false;
  // A staged name that leads to the executable itself (a symbolic link to it) is no new build:
  // moving it in would leave a link to itself.
  struct stat installed;
  return !(stat(current, &installed) == 0 && SameFile(installed, st));
}

bool PrepareStagedBuild(const char* staged, const char* current) {
  struct stat model;
  const bool has_model = stat(current, &model) == 0 && S_ISREG(model.st_mode);
  // Opened without following a link, so a link planted under the staged name cannot make some
  // other file executable; non-blocking, so a FIFO there cannot stall the run.
  const int fd = open(staged, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      // Only the rwx bits travel: a staged download never becomes set-user-ID by inheritance.
      mode_t mode = st.st_mode & 0777;
      if (has_model) {
        mode = model.st_mode & 0777;
      } else {
        mode |= (mode & 0444) >> 2;  // r -> x for user, group and others alike
      }
      if (mode != (st.st_mode & 07777)) fchmod(fd, mode);
      // A download is rarely synced, and a rename onto a free name makes no file system flush the
      // file it moves: without this, a power cut can leave the new name on an empty launcher.
      // fsync rather than fdatasync, so that the mode set above is durable too. Never synced again
      // after the moves: its data must be on disk before its new name is.
      fsync(fd);
    }
    close(fd);
  }
  // What counts is where it ends up, link or not: at least the execute bits of the build it
  // replaces, or of its own read bits where it replaces none.
  struct stat now;
  if (stat(staged, &now) != 0) return false;
  const mode_t wanted = has_model ? model.st_mode & 0111 : (now.st_mode & 0444) >> 2;
  return (now.st_mode & wanted) == wanted;
}

int MoveReplacing(const char* from, const char* to, const char* keep) {
  struct stat old;
  if (lstat(to, &old) == 0 && S_ISREG(old.st_mode) && old.st_nlink == 1 &&
      (LinksTo(from, old) || LinksTo(keep, old))) {
    return -1;
  }
  return rename(from, to) == 0 ? 0 : -1;
}

int MoveNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // The file system does not know the flag. A hard link never replaces either; the old name goes
  // only once the new one holds, and if it cannot go, the move is undone.
  if (link(from, to) == 0) {
    if (unlink(from) == 0) return 0;
    unlink(to);
    return -1;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return -1;
  // No hard links either: look, then rename. Another updater cannot take the name between the
  // two, since runs in one directory hold its lock; what else is there is a launcher's own doing.
  struct stat st;
  if (lstat(to, &st) == 0 || errno != ENOENT) return -1;
  return rename(from, to) == 0 ? 0 : -1;
}

void WriteMarker(const char* name) {
  // Not following a link keeps a planted "done" link from truncating the file it points to; a FIFO
  // named "done" makes the open fail instead of blocking for a reader.
  const int fd =
      open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd >= 0) close(fd);
}
