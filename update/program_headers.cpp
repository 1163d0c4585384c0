// Byte-level reading of ELF and PE headers, with no platform header: the fields are read at their
// offsets, in the file's own byte order.
#include "program_headers.h"

#include <string.h>

namespace headers {
namespace {

// True when `n` bytes at `offset` lie inside a file of `size` bytes.
bool InFile(unsigned long long offset, unsigned long long n, unsigned long long size) {
  return offset <= size && n <= size - offset;
}

// An unsigned field of `bytes` bytes at `p`, little-endian or not.
unsigned long long Field(const unsigned char* p, int bytes, bool little) {
  unsigned long long v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= static_cast<unsigned long long>(p[little ? i : bytes - 1 - i]) << (8 * i);
  return v;
}

unsigned Le16(const unsigned char* p) { return p[0] | p[1] << 8; }
unsigned long Le32(const unsigned char* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<unsigned long>(p[3]) << 24;
}

bool Read(const Reader& file, unsigned long long offset, void* out, size_t n) {
  return file.read(file.context, offset, out, n);
}

constexpr unsigned kEtExec = 2, kEtDyn = 3, kPtLoad = 1, kPtInterp = 3, kPnXnum = 0xffff;

}  // namespace

bool IsElfProgramFor(const unsigned char* head, size_t got, const Reader& file,
                     const ElfMachine& machine, char* interpreter, size_t interpreter_size) {
  interpreter[0] = '\0';
  const bool wide = machine.elf_class == 2, little = machine.data == 1;
  // The ELF header's size, and where its fields lie, in each class.
  const size_t ehsize = wide ? 64 : 52, phentsize = wide ? 56 : 32;
  if (got < ehsize || memcmp(head, "\177ELF", 4) != 0 || head[4] != machine.elf_class ||
      head[5] != machine.data || head[6] != 1) {
    return false;
  }
  const auto half = [&](const unsigned char* p) {
    return static_cast<unsigned>(Field(p, 2, little));
  };
  const auto addr = [&](const unsigned char* p) { return Field(p, wide ? 8 : 4, little); };
  const unsigned type = half(head + 16), phnum = half(head + (wide ? 56 : 44));
  const unsigned long long phoff = addr(head + (wide ? 32 : 28));
  if ((type != kEtExec && type != kEtDyn) || half(head + 18) != machine.machine ||
      half(head + (wide ? 54 : 42)) != phentsize || phnum == 0 || phnum == kPnXnum ||
      !InFile(phoff, 1ull * phnum * phentsize, file.size)) {
    return false;
  }
  bool loads = false;
  for (unsigned i = 0; i < phnum; ++i) {
    unsigned char ph[56];
    const unsigned long long at = phoff + 1ull * i * phentsize;
    if (at + phentsize <= got) {
      memcpy(ph, head + at, phentsize);
    } else if (!Read(file, at, ph, phentsize)) {
      return false;
    }
    const unsigned long long p_type = Field(ph, 4, little);
    const unsigned long long offset = addr(ph + (wide ? 8 : 4));
    const unsigned long long filesz = addr(ph + (wide ? 32 : 16));
    if (p_type == kPtLoad) {
      if (!InFile(offset, filesz, file.size)) return false;  // cut short
      loads = true;
    } else if (p_type == kPtInterp) {
      if (filesz < 2 || filesz > interpreter_size || !InFile(offset, filesz, file.size)) {
        return false;
      }
      const auto n = static_cast<size_t>(filesz);
      if (offset + n <= got) {
        memcpy(interpreter, head + offset, n);
      } else if (!Read(file, offset, interpreter, n)) {
        return false;
      }
      if (interpreter[n - 1] != '\0') return false;
    }
  }
  return loads;
}

bool IsPeProgramFor(const Reader& file, bool (*runs)(unsigned short machine)) {
  constexpr unsigned kI386 = 0x14c, kExecutable = 0x0002, kDll = 0x2000;
  constexpr unsigned kPe32 = 0x10b, kPe32Plus = 0x20b;
  // The DOS header: "MZ", and at 0x3c where the NT headers start.
  unsigned char dos[64];
  if (!Read(file, 0, dos, sizeof dos) || dos[0] != 'M' || dos[1] != 'Z') return false;
  const unsigned long lfanew = Le32(dos + 0x3c);
  if (lfanew >= 0x80000000ul) return false;  // negative as the loader reads it
  // "PE\0\0", the file header (20 bytes), and the optional header's magic.
  unsigned char nt[4 + 20 + 2];
  const unsigned long long at = lfanew;
  if (!InFile(at, sizeof nt, file.size) || !Read(file, at, nt, sizeof nt) ||
      memcmp(nt, "PE\0\0", 4) != 0) {
    return false;
  }
  const unsigned machine = Le16(nt + 4), sections = Le16(nt + 6);
  const unsigned optional_size = Le16(nt + 20), characteristics = Le16(nt + 22);
  if ((characteristics & kExecutable) == 0 || (characteristics & kDll) != 0 ||
      !runs(static_cast<unsigned short>(machine))) {
    return false;
  }
  // Up to its data directories: what the loader reads of it in any case.
  const bool pe32 = machine == kI386;
  if (Le16(nt + 24) != (pe32 ? kPe32 : kPe32Plus) || optional_size < (pe32 ? 96u : 112u)) {
    return false;
  }
  // Windows loads at most 96 sections; each header is 40 bytes, its raw size at 16, its offset
  // at 20.
  constexpr unsigned kMaxSections = 96, kSectionSize = 40;
  if (sections > kMaxSections) return false;
  unsigned char table[kMaxSections * kSectionSize];
  const unsigned long long optional = at + 4 + 20, first = optional + optional_size;
  const unsigned table_size = sections * kSectionSize;
  if (!InFile(optional, optional_size, file.size) || !InFile(first, table_size, file.size) ||
      (table_size != 0 && !Read(file, first, table, table_size))) {
    return false;
  }
  for (unsigned i = 0; i < sections; ++i) {
    const unsigned char* section = table + i * kSectionSize;
    const unsigned long raw_size = Le32(section + 16);
    if (raw_size != 0 && !InFile(Le32(section + 20), raw_size, file.size))
      return false;  // cut short
  }
  return true;
}

}  // namespace headers
