// The staged build on Linux: stat, open, a read lease, the ELF headers, fchmod and fsync.
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/support_linux.h"
#include "program_headers.h"
#include "staged_build.h"

namespace {

using support::IdOf;

#if defined(__x86_64__)
constexpr unsigned short kElfMachine = EM_X86_64;
#elif defined(__i386__)
constexpr unsigned short kElfMachine = EM_386;
#elif defined(__aarch64__)
constexpr unsigned short kElfMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr unsigned short kElfMachine = EM_ARM;
#elif defined(__riscv)
constexpr unsigned short kElfMachine = EM_RISCV;
#else
#error "the ELF machine of this architecture"
#endif
// The class, byte order and architecture of the updater itself.
constexpr headers::ElfMachine kThisMachine = {
    sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32,
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB, kElfMachine};

int Fd(intptr_t handle) { return static_cast<int>(handle); }

bool ReadAt(void* fd, unsigned long long offset, void* out, size_t n) {
  return pread(Fd(reinterpret_cast<intptr_t>(fd)), out, n, static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(n);
}

}  // namespace

bool StagedBuildWaiting(const char* staged, const char* current) {
  struct stat st;
  if (stat(staged, &st) != 0 || S_ISDIR(st.st_mode) || st.st_size == 0) return false;
  // A staged name that leads to the executable itself (a symbolic link to it) is no new build:
  // moving it in would leave a link to itself.
  struct stat installed;
  return !(stat(current, &installed) == 0 && IdOf(installed) == IdOf(st));
}

StagedBuild::StagedBuild(const char* name) {
  // Opened first without following a link, to know whether the name is one; non-blocking, so a
  // FIFO there cannot stall the run.
  int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const bool through_link = fd < 0 && errno == ELOOP;
  if (through_link) fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return;
  }
  handle_ = fd;
  size_ = static_cast<unsigned long long>(st.st_size);
  id_ = IdOf(st);
  // A mode belongs to the file, not to a name: through a symbolic link, or on a file with other
  // names, it would change a file elsewhere.
  own_ = !through_link && st.st_nlink == 1;
}

StagedBuild::~StagedBuild() {
  if (handle_ >= 0) close(Fd(handle_));
}

bool StagedBuild::HasNoWriter() const {
  if (handle_ < 0) return false;
  const int fd = Fd(handle_);
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
  }
  return errno != EAGAIN;
}

bool StagedBuild::IsCompleteProgram() const {
  if (handle_ < 0) return false;
  // The headers of a real program lie in its first page; more is read only where they do not.
  unsigned char head[4096];
  const ssize_t got = pread(Fd(handle_), head, sizeof head, 0);
  if (got >= 2 && head[0] == '#' && head[1] == '!') return true;
  if (got <= 0) return false;
  const headers::Reader reader = {ReadAt, reinterpret_cast<void*>(handle_), size_};
  char interpreter[PATH_MAX];
  if (!headers::IsElfProgramFor(head, static_cast<size_t>(got), reader, kThisMachine, interpreter,
                                sizeof interpreter)) {
    return false;
  }
  // A build linked against a loader this system lacks (another libc) fails to start with ENOENT.
  struct stat loader;
  return interpreter[0] == '\0' || stat(interpreter, &loader) == 0;
}

bool StagedBuild::MakeRunnableLike(const char* current) {
  if (handle_ < 0) return false;
  const int fd = Fd(handle_);
  struct stat model, st;
  const bool has_model = stat(current, &model) == 0 && S_ISREG(model.st_mode);
  if (fstat(fd, &st) != 0) return false;
  // At least the execute bits of the build it replaces, or of its own read bits where it
  // replaces none. Only the rwx bits travel: a download never becomes set-user-ID by inheritance.
  const mode_t wanted = has_model ? model.st_mode & 0111 : (st.st_mode & 0444) >> 2;
  const mode_t mode = has_model ? model.st_mode & 0777 : (st.st_mode & 0777) | wanted;
  // A build whose mode is not ours to change must already be runnable as it is.
  if (mode != (st.st_mode & 07777) && own_) fchmod(fd, mode);
  // On FAT the mount's options and the name give the execute bits (vfat's showexec gives them to
  // ".exe" names), but only to a file as it is first read: a build renamed onto the launcher's
  // name keeps the mode it had under its staged name until the kernel drops it from memory, and
  // would fail to start (EACCES). Such a build is refused like any other that cannot run, while
  // a launcher runs from that name: it keeps working. Where none is installed there is nothing
  // to keep, and refusing would leave the install without a launcher for good; installed, the
  // build gets its bits from the launcher's name once the kernel reads it again.
  struct stat now;
  return fstat(fd, &now) == 0 &&
         ((now.st_mode & wanted) == wanted || (!has_model && support::OnFat(fd)));
}

// fsync rather than fdatasync, so that a mode set by MakeRunnableLike is durable too. Never synced
// again after the moves: its data must be on disk before its new name is.
void StagedBuild::Sync() const {
  if (handle_ >= 0) fsync(Fd(handle_));
}

bool StagedBuild::IsStillAt(const char* name) const {
  struct stat st;
  return handle_ >= 0 && stat(name, &st) == 0 && IdOf(st) == id_;
}
