// The staged build's check on Windows: a PE program for a machine this Windows runs, whose
// sections are all in the file.
#include <windows.h>

#include "program_check.h"
#include "program_headers.h"

namespace {

// Reads `n` bytes at `offset`; true when all of them were there.
bool ReadAt(void* file, unsigned long long offset, void* out, size_t n) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  return ReadFile(file, out, static_cast<DWORD>(n), &got, &at) && got == n;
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
bool MachineRuns(unsigned short machine) {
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

bool IsProgramForThisMachine(const FileToCheck& file) {
  const headers::Reader reader = {ReadAt, reinterpret_cast<HANDLE>(file.handle), file.size};
  return headers::IsPeProgramFor(reader, MachineRuns);
}
