// What the Linux leaves share: a descriptor owned for a scope, a file's identity, a deadline on the
// monotonic clock and a wait bounded by it, the FAT test, a directory walk that allocates nothing,
// and pages for a list of unknown length.
#pragma once

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "common/file_id.h"
#include "common/trust_rules.h"

namespace support {

/// Owns one descriptor for the scope of the function that opened it. A negative one is none.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  /// Holds `fd` instead, closing the one held.
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

inline FileId IdOf(const struct stat& st) {
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

/// True when the run may act on the file `st` describes (follow it, move it, run it, end processes
/// on its account): it belongs to the run's own user or to root, and a file of root's with other
/// hard links only as a name in a directory of root's (`here`: `st` is of a name in the current
/// directory, not of a file a link leads to). The rule is trust_rules::ActsOn.
inline bool ActsOn(const struct stat& st, bool here) {
  bool roots_place = false;
  if (here && st.st_uid == 0 && st.st_nlink > 1) {
    struct stat dir;
    roots_place = stat(".", &dir) == 0 && dir.st_uid == 0;
  }
  return trust_rules::ActsOn({st.st_uid, st.st_nlink, S_ISDIR(st.st_mode)}, geteuid(), roots_place);
}

/// The file a name leads to, looked at through one descriptor of the name and one of the file:
/// the name itself (a symbolic link too) and the file behind it must both be the run's to act on
/// (ActsOn). `*st` is the file's. False, with errno, when either cannot be opened or looked at,
/// and with errno EACCES when either is not the run's.
inline bool OpenChecked(const char* name, struct stat* st) {
  const ScopedFd own(open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!own.valid() || fstat(own.get(), st) != 0) return false;
  if (!ActsOn(*st, true)) {
    errno = EACCES;
    return false;
  }
  if (!S_ISLNK(st->st_mode)) return true;
  const ScopedFd file(open(name, O_PATH | O_CLOEXEC));
  if (!file.valid() || fstat(file.get(), st) != 0) return false;
  if (!ActsOn(*st, false)) {
    errno = EACCES;
    return false;
  }
  return true;
}

/// The identity of the file `path` leads to, links followed. False when it cannot be reached.
inline bool Identify(const char* path, FileId* id) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  *id = IdOf(st);
  return true;
}

/// Reads the start of the small file `path` (relative to the directory open at `dir`, or to the
/// current directory with AT_FDCWD), what fits of it in `size` - 1 bytes, into `text`, followed
/// by a NUL. False when it cannot be opened or holds nothing. One read: /proc gives a line whole.
inline bool ReadText(int dir, const char* path, char* text, size_t size) {
  const ScopedFd file(openat(dir, path, O_RDONLY | O_CLOEXEC));
  const ssize_t n = file.valid() ? read(file.get(), text, size - 1) : -1;
  if (n <= 0) return false;
  text[n] = '\0';
  return true;
}

/// True when the file open at `fd` is on a FAT file system (vfat, msdos), whose modes come from
/// the mount's options and the file's name, and whose directory entries sit in the block device's
/// buffers.
inline bool OnFat(int fd) {
  struct statfs fs;
  return fstatfs(fd, &fs) == 0 && fs.f_type == MSDOS_SUPER_MAGIC;
}

/// A moment `ms` milliseconds from its making, on the monotonic clock.
class Deadline {
 public:
  explicit Deadline(int ms) : end_(Clock::now() + std::chrono::milliseconds(ms)) {}
  /// Milliseconds left, 0 once the moment has passed.
  int LeftMs() const {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }
  bool Passed() const { return Clock::now() >= end_; }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point end_;
};

/// Calls `attempt` every `step_ms` milliseconds until it returns true, or false once `deadline`
/// has passed. `attempt` is not called a first time here: the caller has tried already.
template <typename Attempt>
bool RetryUntil(const Deadline& deadline, int step_ms, Attempt attempt) {
  for (;;) {
    const struct timespec pause = {0, static_cast<long>(step_ms) * 1000 * 1000};
    nanosleep(&pause, nullptr);
    if (attempt()) return true;
    if (deadline.Passed()) return false;
  }
}

/// Calls `entry` with the name of each entry of the directory open at `dir`, from where its
/// reading stands, until it returns false. getdents64 into a stack buffer: no allocation. False
/// when the directory could not be read to its end (or to where `entry` stopped): an entry may
/// have been left out.
template <typename Entry>
bool ForEachEntry(int dir, Entry entry) {
  alignas(struct dirent64) char buf[16384];
  for (;;) {
    const long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) return n == 0;
    for (long off = 0; off < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
      off += e->d_reclen;
      if (!entry(static_cast<const char*>(e->d_name))) return true;
    }
  }
}

/// Memory for a list of unknown length, straight from the kernel: zeroed, page-rounded, and
/// returned whole by FreePages. Null when there is none.
inline void* AllocPages(size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}
inline void FreePages(void* p, size_t size) { munmap(p, size); }

}  // namespace support
