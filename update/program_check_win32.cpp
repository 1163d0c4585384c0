// The staged build's check on Windows: a PE program for a machine this Windows runs, whose
// sections are all in the file.
#include <stddef.h>
#include <windows.h>

#include "program_check.h"

namespace {

// Reads `n` bytes at `offset`; true when all of them were there.
bool ReadAt(HANDLE file, unsigned long long offset, void* out, DWORD n) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  return ReadFile(file, out, n, &got, &at) && got == n;
}

// True when `n` bytes at `offset` lie inside a file of `size` bytes.
bool InFile(unsigned long long offset, unsigned long long n, unsigned long long size) {
  return offset <= size && n <= size - offset;
}

using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
using GetMachineTypeAttributesFn = HRESULT(WINAPI*)(USHORT, int*);

// Looked up, not imported: both are missing from older versions of Windows, where update.exe must
// still start.
template <typename Fn>
Fn Kernel32Function(const char* name) {
  const FARPROC proc = GetProcAddress(GetModuleHandleA("kernel32.dll"), name);
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
}

// The architecture of this Windows itself, whatever update.exe runs as.
USHORT NativeMachine() {
  USHORT process = 0, native = 0;
  if (const auto is_wow64_process2 = Kernel32Function<IsWow64Process2Fn>("IsWow64Process2")) {
    if (is_wow64_process2(GetCurrentProcess(), &process, &native)) return native;
  }
  // Before Windows 10 there is no ARM64 Windows that runs update.exe.
  SYSTEM_INFO info;
  GetNativeSystemInfo(&info);
  return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ? IMAGE_FILE_MACHINE_AMD64
                                                                     : IMAGE_FILE_MACHINE_I386;
}

// True when this Windows starts programs built for `machine`: i386 everywhere; x64 and ARM64 on
// their own Windows; x64 on ARM64 where that Windows emulates it (Windows 11 says so).
bool MachineRuns(WORD machine) {
  if (machine == IMAGE_FILE_MACHINE_I386) return true;
  if (machine != IMAGE_FILE_MACHINE_AMD64 && machine != IMAGE_FILE_MACHINE_ARM64) return false;
  const USHORT native = NativeMachine();
  if (machine == native) return true;
  if (machine != IMAGE_FILE_MACHINE_AMD64 || native != IMAGE_FILE_MACHINE_ARM64) return false;
  constexpr int kUserEnabled = 1;
  int attributes = 0;
  const auto get_attributes =
      Kernel32Function<GetMachineTypeAttributesFn>("GetMachineTypeAttributes");
  return get_attributes != nullptr && SUCCEEDED(get_attributes(machine, &attributes)) &&
         (attributes & kUserEnabled) != 0;
}

}  // namespace

bool IsProgramForThisMachine(const FileToCheck& open_file) {
  const HANDLE file = reinterpret_cast<HANDLE>(open_file.handle);
  const unsigned long long size = open_file.size;
  IMAGE_DOS_HEADER dos;
  if (!ReadAt(file, 0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
      dos.e_lfanew < 0) {
    return false;
  }
  struct {
    DWORD signature;
    IMAGE_FILE_HEADER file;
    WORD magic;  // the optional header's first field
  } nt;
  const auto at = static_cast<unsigned long long>(dos.e_lfanew);
  if (!InFile(at, sizeof nt, size) || !ReadAt(file, at, &nt, sizeof nt) ||
      nt.signature != IMAGE_NT_SIGNATURE) {
    return false;
  }
  const IMAGE_FILE_HEADER& header = nt.file;
  if ((header.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE) == 0 ||
      (header.Characteristics & IMAGE_FILE_DLL) != 0 || !MachineRuns(header.Machine)) {
    return false;
  }
  const bool pe32 = header.Machine == IMAGE_FILE_MACHINE_I386;
  const WORD magic = pe32 ? IMAGE_NT_OPTIONAL_HDR32_MAGIC : IMAGE_NT_OPTIONAL_HDR64_MAGIC;
  // Up to its data directories: what the loader reads of it in any case.
  const WORD needed = pe32 ? offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory)
                           : offsetof(IMAGE_OPTIONAL_HEADER64, DataDirectory);
  if (nt.magic != magic || header.SizeOfOptionalHeader < needed) return false;
  // Windows loads at most 96 sections.
  constexpr unsigned kMaxSections = 96;
  if (header.NumberOfSections > kMaxSections) return false;
  IMAGE_SECTION_HEADER sections[kMaxSections];
  const unsigned long long table = at + 4 + sizeof(IMAGE_FILE_HEADER) + header.SizeOfOptionalHeader;
  const DWORD table_size = header.NumberOfSections * sizeof(IMAGE_SECTION_HEADER);
  if (!InFile(at + 4 + sizeof(IMAGE_FILE_HEADER), header.SizeOfOptionalHeader, size) ||
      !InFile(table, table_size, size) ||
      (table_size != 0 && !ReadAt(file, table, sections, table_size))) {
    return false;
  }
  for (unsigned i = 0; i < header.NumberOfSections; ++i) {
    const IMAGE_SECTION_HEADER& section = sections[i];
    if (section.SizeOfRawData != 0 &&
        !InFile(section.PointerToRawData, section.SizeOfRawData, size)) {
      return false;  // cut short
    }
  }
  return true;
}
