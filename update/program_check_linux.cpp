// The staged build's check on Linux: a script, or an ELF program of this machine (the class, byte
// order and architecture of the updater itself) whose loadable segments are in the file and whose
// program interpreter exists.
#include <elf.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "program_check.h"
#include "program_headers.h"

namespace {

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
constexpr headers::ElfMachine kThisMachine = {
    sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32,
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB, kElfMachine};

bool ReadAt(void* fd, unsigned long long offset, void* out, size_t n) {
  return pread(static_cast<int>(reinterpret_cast<intptr_t>(fd)), out, n,
               static_cast<off_t>(offset)) == static_cast<ssize_t>(n);
}

}  // namespace

bool IsProgramForThisMachine(const FileToCheck& file) {
  // The headers of a real program lie in its first page; more is read only where they do not.
  unsigned char head[4096];
  const ssize_t got = pread(static_cast<int>(file.handle), head, sizeof head, 0);
  if (got >= 2 && head[0] == '#' && head[1] == '!') return true;
  if (got <= 0) return false;
  const headers::Reader reader = {ReadAt, reinterpret_cast<void*>(file.handle), file.size};
  char interpreter[PATH_MAX];
  if (!headers::IsElfProgramFor(head, static_cast<size_t>(got), reader, kThisMachine, interpreter,
                                sizeof interpreter)) {
    return false;
  }
  // A build linked against a loader this system lacks (another libc) fails to start with ENOENT.
  struct stat loader;
  return interpreter[0] == '\0' || stat(interpreter, &loader) == 0;
}
