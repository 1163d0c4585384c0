// The staged build's check on Linux: a script, or an ELF program of this machine whose loadable
// segments are in the file and whose program interpreter exists.
#include <elf.h>
#include <limits.h>
#include <link.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "program_check.h"

namespace {

// This machine's programs: the class, byte order and architecture of the updater itself.
constexpr unsigned char kElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kElfData =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
#if defined(__x86_64__)
constexpr int kElfMachine = EM_X86_64;
#elif defined(__i386__)
constexpr int kElfMachine = EM_386;
#elif defined(__aarch64__)
constexpr int kElfMachine = EM_AARCH64;
#elif defined(__arm__)
constexpr int kElfMachine = EM_ARM;
#elif defined(__riscv)
constexpr int kElfMachine = EM_RISCV;
#else
#error "the ELF machine of this architecture"
#endif

// True when `n` bytes at `offset` lie inside a file of `size` bytes.
bool InFile(unsigned long long offset, unsigned long long n, off_t size) {
  const auto end = static_cast<unsigned long long>(size);
  return offset <= end && n <= end - offset;
}

}  // namespace

bool IsProgramForThisMachine(const FileToCheck& file) {
  const int fd = static_cast<int>(file.handle);
  const auto size = static_cast<off_t>(file.size);
  using Ehdr = ElfW(Ehdr);
  using Phdr = ElfW(Phdr);
  // The headers of a real program lie in its first page; more is read only where they do not.
  alignas(Ehdr) unsigned char head[4096];
  const ssize_t got = pread(fd, head, sizeof head, 0);
  if (got >= 2 && head[0] == '#' && head[1] == '!') return true;
  if (got < static_cast<ssize_t>(sizeof(Ehdr))) return false;
  Ehdr eh;
  memcpy(&eh, head, sizeof eh);
  if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != kElfClass ||
      eh.e_ident[EI_DATA] != kElfData || eh.e_ident[EI_VERSION] != EV_CURRENT ||
      (eh.e_type != ET_EXEC && eh.e_type != ET_DYN) || eh.e_machine != kElfMachine ||
      eh.e_phentsize != sizeof(Phdr) || eh.e_phnum == 0 || eh.e_phnum == PN_XNUM ||
      !InFile(eh.e_phoff, 1ull * eh.e_phnum * sizeof(Phdr), size)) {
    return false;
  }
  bool loads = false;
  char interp[PATH_MAX];
  interp[0] = '\0';
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Phdr ph;
    const unsigned long long at = eh.e_phoff + 1ull * i * sizeof ph;
    if (at + sizeof ph <= static_cast<unsigned long long>(got)) {
      memcpy(&ph, head + at, sizeof ph);
    } else if (pread(fd, &ph, sizeof ph, static_cast<off_t>(at)) != sizeof ph) {
      return false;
    }
    if (ph.p_type == PT_LOAD) {
      if (!InFile(ph.p_offset, ph.p_filesz, size)) return false;  // cut short
      loads = true;
    } else if (ph.p_type == PT_INTERP) {
      if (ph.p_filesz < 2 || ph.p_filesz > sizeof interp ||
          !InFile(ph.p_offset, ph.p_filesz, size)) {
        return false;
      }
      const auto n = static_cast<size_t>(ph.p_filesz);
      if (ph.p_offset + n <= static_cast<unsigned long long>(got)) {
        memcpy(interp, head + ph.p_offset, n);
      } else if (pread(fd, interp, n, static_cast<off_t>(ph.p_offset)) != static_cast<ssize_t>(n)) {
        return false;
      }
      if (interp[n - 1] != '\0') return false;
    }
  }
  // A build linked against a loader this system lacks (another libc) fails to start with ENOENT.
  struct stat loader;
  return loads && (interp[0] == '\0' || stat(interp, &loader) == 0);
}
