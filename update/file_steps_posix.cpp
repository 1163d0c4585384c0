// File steps on Linux: stat, rename, renameat2(RENAME_NOREPLACE) and open.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_steps.h"

bool FileExists(const char* name) {
  struct stat st;
  return stat(name, &st) == 0 && !S_ISDIR(st.st_mode);
}

bool StagedBuildWaiting(const char* staged, const char* current) {
  struct stat st;
  if (stat(staged, &st) != 0 || S_ISDIR(st.st_mode)) return false;
  // Moving the executable aside now would put the new build over the backup of the old one.
  struct stat installed;
  if (stat(current, &installed) == 0 && installed.st_dev == st.st_dev &&
      installed.st_ino == st.st_ino) {
    unlink(staged);
    return false;
  }
  return true;
}

int MoveReplacing(const char* from, const char* to) { return rename(from, to) == 0 ? 0 : -1; }

int MoveNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  // The file system does not know the flag. A hard link never replaces either; the old name goes
  // only once the new one holds, and if it cannot go, the move is undone.
  if (link(from, to) != 0) return -1;
  if (unlink(from) == 0) return 0;
  unlink(to);
  return -1;
}

void MakeRunnableLike(const char* staged, const char* current) {
  // Opened without following a link, so a link planted under the staged name cannot make some
  // other file executable; non-blocking, so a FIFO there cannot stall the run.
  const int fd = open(staged, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    struct stat model;
    // Only the rwx bits travel: a staged download never becomes set-user-ID by inheritance.
    mode_t mode = st.st_mode & 0777;
    if (stat(current, &model) == 0 && S_ISREG(model.st_mode)) {
      mode = model.st_mode & 0777;
    } else {
      mode |= (mode & 0444) >> 2;  // r -> x for user, group and others alike
    }
    if (mode != (st.st_mode & 07777)) fchmod(fd, mode);
  }
  close(fd);
}

void WriteMarker(const char* name) {
  // Not following a link keeps a planted "done" link from truncating the file it points to; a FIFO
  // named "done" makes the open fail instead of blocking for a reader.
  const int fd =
      open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd >= 0) close(fd);
}
