// The headers a loader reads, checked as pure logic: an ELF program for a given machine, a PE
// program for a machine a predicate accepts. The platform leaves (staged_build_*.cpp) supply the
// file's bytes and what this machine runs; the unit tests supply mutated headers.
#pragma once

#include <stddef.h>

namespace headers {

/// Reads `n` bytes at `offset` of a file of `size` bytes into `out`; true when all were there.
struct Reader {
  bool (*read)(void* context, unsigned long long offset, void* out, size_t n);
  void* context;
  unsigned long long size;
};

/// An ELF program's machine: its class (1: 32-bit, 2: 64-bit), byte order (1: little-endian, 2:
/// big-endian) and e_machine.
struct ElfMachine {
  unsigned char elf_class, data;
  unsigned short machine;
};

/// True when the file is an ELF executable or position-independent executable for `machine`
/// whose program headers and loadable segments all lie in the file. `head` holds the file's first
/// `got` bytes (the headers of a real program lie in its first page); what lies beyond is read
/// through `file`. Its program interpreter, if it names one, goes to `interpreter` (NUL-terminated,
/// at most `interpreter_size` bytes with the NUL), or "" when it names none.
bool IsElfProgramFor(const unsigned char* head, size_t got, const Reader& file,
                     const ElfMachine& machine, char* interpreter, size_t interpreter_size);

/// True when the file is a PE executable image, not a DLL, for a machine `runs` accepts (given
/// IMAGE_FILE_MACHINE_*), with the optional header that machine needs (PE32 for i386, PE32+
/// otherwise) up to its data directories, at most 96 sections, and every section's raw data in
/// the file.
bool IsPeProgramFor(const Reader& file, bool (*runs)(unsigned short machine));

}  // namespace headers
