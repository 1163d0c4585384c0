// The staged build on Linux: stat, open, a read lease, the ELF headers, fchmod and fsync.
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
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

// `fd` points to the descriptor.
bool ReadAt(void* fd, unsigned long long offset, void* out, size_t n) {
  return pread(*static_cast<const int*>(fd), out, n, static_cast<off_t>(offset)) ==
         static_cast<ssize_t>(n);
}

// Opens what the link `name` leads to, but never through one of /proc's links (/proc/self/exe
// would install the updater itself, and every later run would end itself). Where openat2 is
// missing (kernels before 5.6, or a sandbox refusing it), a plain open.
int OpenThroughLink(const char* name, int flags) {
  struct open_how how = {};
  how.flags = static_cast<unsigned long long>(flags);
  how.resolve = RESOLVE_NO_MAGICLINKS;
  const int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, name, &how, sizeof how));
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
  return open(name, flags);
}

// True when this user may run the program `path` (an interpreter a script names): a regular file
// with execute permission for us, on a mount that allows it.
bool CanRun(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
         faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0;
}

// The interpreter a script's first line names ("#!" then the path, spaces allowed before it), into
// `path`; false when the line names none that fits.
bool ScriptInterpreter(const unsigned char* head, size_t got, char* path, size_t size) {
  size_t i = 2;
  while (i < got && (head[i] == ' ' || head[i] == '\t')) ++i;
  size_t n = 0;
  for (; i < got && n + 1 < size && head[i] != ' ' && head[i] != '\t' && head[i] != '\n' &&
         head[i] != '\0';
       ++i) {
    path[n++] = static_cast<char>(head[i]);
  }
  path[n] = '\0';
  return n != 0 && n + 1 < size;
}

}  // namespace

bool StagedBuildWaiting(const char* staged, const char* current) {
  struct stat st;
  if (stat(staged, &st) != 0 || S_ISDIR(st.st_mode) || st.st_size == 0) return false;
  // A staged name that leads to the executable itself (a symbolic link to it) is no new build:
  // moving it in would leave a link to itself.
  struct stat installed;
  return !(stat(current, &installed) == 0 && SameFile(IdOf(installed), IdOf(st)));
}

StagedBuild::StagedBuild(const char* name) {
  // Opened first without following a link, to know whether the name is one; non-blocking, so a
  // FIFO there cannot stall the run.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  int fd = open(name, kFlags | O_NOFOLLOW);
  const bool through_link = fd < 0 && errno == ELOOP;
  if (through_link) {
    // The link's own owner first, through a descriptor of the link itself: another user's link
    // to a program of root's would have root install it.
    struct stat link;
    const support::ScopedFd own(open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!own.valid() || fstat(own.get(), &link) != 0 || !support::ActsOn(link, true)) return;
    fd = OpenThroughLink(name, kFlags);
  }
  if (fd < 0) return;
  // Only a regular file of the run's own user or root: another user's would be theirs to rewrite
  // once installed.
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !support::ActsOn(st, !through_link)) {
    close(fd);
    return;
  }
  file_ = fd;
  size_ = static_cast<unsigned long long>(st.st_size);
  id_ = IdOf(st);
  // A mode belongs to the file, not to a name: through a symbolic link, or on a file with other
  // names, it would change a file elsewhere.
  changeable_ = !through_link && st.st_nlink == 1;
}

StagedBuild::~StagedBuild() {
  if (file_ != kInvalidFile) close(file_);
}

bool StagedBuild::HasNoWriter() const {
  if (file_ == kInvalidFile) return false;
  const int fd = file_;
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
  }
  return errno != EAGAIN;
}

bool StagedBuild::IsCompleteProgram() const {
  if (file_ == kInvalidFile) return false;
  // The headers of a real program lie in its first page; more is read only where they do not.
  unsigned char head[4096];
  const ssize_t got = pread(file_, head, sizeof head, 0);
  // A script starts only where the interpreter it names can run: one missing, or a line of "#!"
  // alone, would fail at its start with ENOENT or EACCES.
  char interpreter[PATH_MAX];
  if (got >= 2 && head[0] == '#' && head[1] == '!') {
    return ScriptInterpreter(head, static_cast<size_t>(got), interpreter, sizeof interpreter) &&
           CanRun(interpreter);
  }
  if (got <= 0) return false;
  int fd = file_;
  const headers::Reader reader = {ReadAt, &fd, size_};
  if (!headers::IsElfProgramFor(head, static_cast<size_t>(got), reader, kThisMachine, interpreter,
                                sizeof interpreter)) {
    return false;
  }
  // A build linked against a loader this system lacks (another libc) fails to start with ENOENT.
  struct stat loader;
  return interpreter[0] == '\0' || stat(interpreter, &loader) == 0;
}

bool StagedBuild::MakeRunnableLike(const char* current) {
  if (file_ == kInvalidFile) return false;
  const int fd = file_;
  struct stat model, st;
  // Only a build of the run's own user or root is a model: another user could have planted one
  // under the launcher's name, with the mode they want the next build to have.
  const bool has_model = support::OpenChecked(current, &model) && S_ISREG(model.st_mode);
  if (fstat(fd, &st) != 0) return false;
  // At least the execute bits of the build it replaces, or of its own read bits where it
  // replaces none. Only the rwx bits travel, and never write permission for the group or others:
  // a download never becomes set-user-ID by inheritance, nor another user's to rewrite.
  const mode_t wanted = has_model ? model.st_mode & 0111 : (st.st_mode & 0444) >> 2;
  const mode_t mode = (has_model ? model.st_mode & 0777 : (st.st_mode & 0777) | wanted) & ~0022u;
  // A build whose mode is not ours to change must already be runnable as it is.
  if (mode != (st.st_mode & 07777) && changeable_) fchmod(fd, mode);
  // On FAT the mount's options and the name give the execute bits (vfat's showexec gives them to
  // ".exe" names), but only to a file as it is first read: a build renamed onto the launcher's
  // name keeps the mode it had under its staged name until the kernel drops it from memory, and
  // would fail to start (EACCES). Such a build is refused like any other that cannot run, while
  // a launcher runs from that name: it keeps working. Where none is installed there is nothing
  // to keep, and refusing would leave the install without a launcher for good; installed, the
  // build gets its bits from the launcher's name once the kernel reads it again.
  // A build whose mode could not be set must not be another user's to rewrite either. (Where the
  // file system gives the modes, FAT's, a mode set is kept only as the mount allows.)
  struct stat now;
  if (fstat(fd, &now) != 0 || (now.st_mode & 06000) != 0 ||
      (!changeable_ && (now.st_mode & 0022) != 0)) {
    return false;
  }
  // File capabilities would run it with privileges of its own.
  if (fgetxattr(fd, "security.capability", nullptr, 0) >= 0) return false;
  // Runnable here: the mode bits, and a mount that lets programs run (noexec, as /tmp and
  // /dev/shm often are, passes every mode check), both where the build is and where it will run
  // from.
  struct statvfs here;
  if (statvfs(".", &here) == 0 && (here.f_flag & ST_NOEXEC) != 0) return false;
  if ((now.st_mode & wanted) != wanted) return !has_model && support::OnFat(fd);
  if (faccessat(fd, "", X_OK, AT_EACCESS | AT_EMPTY_PATH) == 0) return true;
  // Without faccessat2 (kernels before 5.8, sandboxes refusing it), the mount's flag alone.
  struct statvfs there;
  return (errno == EINVAL || errno == ENOSYS || errno == EPERM) && fstatvfs(fd, &there) == 0 &&
         (there.f_flag & ST_NOEXEC) == 0;
}

// fsync rather than fdatasync, so that a mode set by MakeRunnableLike is durable too. Never synced
// again after the moves: its data must be on disk before its new name is.
void StagedBuild::Sync() const {
  if (file_ != kInvalidFile) fsync(file_);
}

bool StagedBuild::IsStillAt(const char* name) const {
  struct stat st;
  return file_ != kInvalidFile && stat(name, &st) == 0 && SameFile(IdOf(st), id_);
}
