// File steps on Linux: stat, rename, renameat2(RENAME_NOREPLACE), link, open, and fsync or syncfs
// of the directory.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "common/support_linux.h"
#include "file_steps.h"

namespace {

using support::IdOf;
using support::OnFat;
using support::ScopedFd;

bool SameFile(const struct stat& a, const struct stat& b) { return ::SameFile(IdOf(a), IdOf(b)); }

// True when `name` is a symbolic link that ends at the file `target`.
bool LinksTo(const char* name, const struct stat& target) {
  struct stat st;
  return lstat(name, &st) == 0 && S_ISLNK(st.st_mode) && stat(name, &st) == 0 &&
         SameFile(st, target);
}

// True when no user but the run's own and root can add, remove or rename a name in the current
// directory, judged on the run's own descriptor of it (the directory the run works in, whatever
// its path leads to by now): its owner, mode and access ACL, as trust_rules reads them. A
// directory whose ACL cannot be read whole is not one.
bool OnlyRunUserChangesNames() {
  const ScopedFd dir(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (!dir.valid() || fstat(dir.get(), &st) != 0) return false;
  unsigned char acl[4 + 8 * 128];
  const ssize_t got = fgetxattr(dir.get(), "system.posix_acl_access", acl, sizeof acl);
  if (got < 0 && errno != ENODATA && errno != EOPNOTSUPP) return false;
  trust_rules::Directory facts = {st.st_uid, st.st_gid, st.st_mode};
  if (got >= 0) {
    facts.acl = acl;
    facts.acl_size = static_cast<size_t>(got);
  }
  return trust_rules::OnlyRunUserChangesNames(facts, geteuid());
}

}  // namespace

bool FileExists(const char* name) {
  struct stat st;
  return stat(name, &st) == 0 && !S_ISDIR(st.st_mode);
}

bool InstallIsOurs(const char* const* names, int count) {
  if (!OnlyRunUserChangesNames()) return false;
  for (int i = 0; i < count; ++i) {
    struct stat st;
    // A link that leads nowhere leads to nothing of anyone's; its own owner is asked all the same.
    if (!support::OpenChecked(names[i], &st) && errno != ENOENT) return false;
  }
  return true;
}

bool FileIdentity(const char* name, FileId* id) {
  struct stat st;
  if (!support::OpenChecked(name, &st)) return false;
  *id = IdOf(st);
  return true;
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

bool VolumeHasRoom() {
  // A file system that counts no blocks at all (some virtual ones) says nothing about room.
  struct statvfs volume;
  return statvfs(".", &volume) != 0 || volume.f_blocks == 0 || volume.f_bavail != 0;
}

bool MoveReplacing(const char* from, const char* to, const char* keep, const FileId* expected) {
  // Only the file expected: another moved over `to` would cost the file `to` holds.
  struct stat moved;
  if (expected == nullptr || stat(from, &moved) != 0 || !SameFile(IdOf(moved), *expected)) {
    return false;
  }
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

bool WriteMarker(const char* name) {
  // Not following a link keeps a planted "done" link from truncating the file it points to; a FIFO
  // named "done" makes the open fail instead of blocking for a reader. Not truncated on opening:
  // a "done" with other hard links shares its data with another name, which must not change.
  {
    const ScopedFd marker(
        open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    struct stat st;
    if (!marker.valid() || fstat(marker.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_nlink == 1) return st.st_size == 0 || ftruncate(marker.get(), 0) == 0;
  }
  // A new empty file in its place: the marker must be there and empty, and dropping one name of a
  // file leaves the file under its others as it was.
  if (unlink(name) != 0) return false;
  const ScopedFd fresh(
      open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
  return fresh.valid();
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
