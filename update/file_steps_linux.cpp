// File steps on Linux: stat, a read lease on the staged build, rename, renameat2(RENAME_NOREPLACE),
// link, open, and fsync or syncfs of the directory.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "common/support_linux.h"
#include "file_steps.h"
#include "program_check.h"

namespace {

using support::IdOf;
using support::OnFat;
using support::ScopedFd;

bool SameFile(const struct stat& a, const struct stat& b) { return IdOf(a) == IdOf(b); }

// True when `name` is a symbolic link that ends at the file `target`.
bool LinksTo(const char* name, const struct stat& target) {
  struct stat st;
  return lstat(name, &st) == 0 && S_ISLNK(st.st_mode) && stat(name, &st) == 0 &&
         SameFile(st, target);
}

// True when the file open read-only at `fd` is open for writing nowhere: the kernel refuses a read
// lease (EAGAIN) while it is. Taken and given back at once; where leases cannot be had (EINVAL: a
// file system without them; EACCES: another user's file) nothing is known, and the answer is true.
bool HasNoWriter(int fd) {
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
  }
  return errno != EAGAIN;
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

bool PrepareStagedBuild(const char* staged, const char* current, FileId* checked) {
  struct stat model;
  const bool has_model = stat(current, &model) == 0 && S_ISREG(model.st_mode);
  // Opened first without following a link, to know whether the name is one; non-blocking, so a
  // FIFO there cannot stall the run.
  int opened = open(staged, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const bool through_link = opened < 0 && errno == ELOOP;
  if (through_link) opened = open(staged, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const ScopedFd file(opened);
  if (!file.valid()) return false;  // unreadable: it could not be checked, nor would it start
  const int fd = file.get();
  struct stat st;
  // A launcher that downloads straight into the staged name may start us before it has closed the
  // file: installed half written, it would not start (ETXTBSY while the writer holds it).
  if (!(fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && HasNoWriter(fd) &&
        IsProgramForThisMachine({fd, static_cast<unsigned long long>(st.st_size)}))) {
    return false;
  }
  // At least the execute bits of the build it replaces, or of its own read bits where it
  // replaces none. Only the rwx bits travel: a download never becomes set-user-ID by inheritance.
  const mode_t wanted = has_model ? model.st_mode & 0111 : (st.st_mode & 0444) >> 2;
  const mode_t mode = has_model ? model.st_mode & 0777 : (st.st_mode & 0777) | wanted;
  // A mode belongs to the file, not to a name: through a symbolic link, or on a file with other
  // names, it would change a file elsewhere. Such a build must already be runnable as it is.
  if (mode != (st.st_mode & 07777) && !through_link && st.st_nlink == 1) fchmod(fd, mode);
  // A download is rarely synced, and a rename onto a free name makes no file system flush the
  // file it moves: without this, a power cut can leave the new name on an empty launcher.
  // fsync rather than fdatasync, so that the mode set above is durable too. Never synced again
  // after the moves: its data must be on disk before its new name is.
  fsync(fd);
  // On FAT the mount's options and the name give the execute bits (vfat's showexec gives them to
  // ".exe" names), but only to a file as it is first read: a build renamed onto the launcher's
  // name keeps the mode it had under its staged name until the kernel drops it from memory, and
  // would fail to start (EACCES). Such a build is refused like any other that cannot run, while
  // a launcher runs from that name: it keeps working. Where none is installed there is nothing
  // to keep, and refusing would leave the install without a launcher for good; installed, the
  // build gets its bits from the launcher's name once the kernel reads it again.
  *checked = IdOf(st);
  struct stat now;
  return fstat(fd, &now) == 0 && ((now.st_mode & wanted) == wanted || (!has_model && OnFat(fd)));
}

bool IsFile(const char* name, const FileId& id) {
  struct stat st;
  return stat(name, &st) == 0 && IdOf(st) == id;
}

bool VolumeHasRoom() {
  // A file system that counts no blocks at all (some virtual ones) says nothing about room.
  struct statvfs volume;
  return statvfs(".", &volume) != 0 || volume.f_blocks == 0 || volume.f_bavail != 0;
}

bool MoveReplacing(const char* from, const char* to, const char* keep) {
  struct stat old;
  if (lstat(to, &old) == 0) {
    if (S_ISREG(old.st_mode) && old.st_nlink == 1 && (LinksTo(from, old) || LinksTo(keep, old))) {
      return false;
    }
    // Two names of one file: rename succeeds and changes nothing, which is no move.
    struct stat source;
    if (lstat(from, &source) == 0 && SameFile(source, old)) return false;
  }
  return rename(from, to) == 0;
}

bool MoveNoReplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system does not know the flag. A hard link never replaces either; the old name goes
  // only once the new one holds, and if it cannot go, the move is undone.
  if (link(from, to) == 0) {
    if (unlink(from) == 0) return true;
    unlink(to);
    return false;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return false;
  // No hard links either: look, then rename. Another updater cannot take the name between the
  // two, since runs in one directory hold its lock; what else is there is a launcher's own doing.
  struct stat st;
  if (lstat(to, &st) == 0 || errno != ENOENT) return false;
  return rename(from, to) == 0;
}

void WriteMarker(const char* name) {
  // Not following a link keeps a planted "done" link from truncating the file it points to; a FIFO
  // named "done" makes the open fail instead of blocking for a reader. Not truncated on opening:
  // a "done" with other hard links shares its data with another name, which must not change.
  bool replace = false;
  {
    const ScopedFd marker(
        open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!marker.valid()) return;
    struct stat st;
    if (fstat(marker.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (st.st_nlink > 1) {
        replace = true;
      } else if (st.st_size != 0) {
        ftruncate(marker.get(), 0);
      }
    }
  }
  // A new empty file in its place: the marker must be there and empty, and dropping one name of a
  // file leaves the file under its others as it was.
  if (replace && unlink(name) == 0) {
    const ScopedFd fresh(
        open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  }
}

void SyncDirectory() {
  const ScopedFd dir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return;
  // vfat keeps a directory's entries in the block device's buffers, which fsync of the directory
  // does not write: a power cut after the run could find the old names, or none. syncfs writes
  // them, with whatever else of that file system is unwritten.
  if (OnFat(dir.get())) {
    syncfs(dir.get());
  } else {
    fsync(dir.get());
  }
}
