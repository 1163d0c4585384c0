// The staged build on Windows: GetFileAttributesExA, CreateFileA, the PE headers, FlushFileBuffers.
#include <windows.h>

#include "common/support_win32.h"
#include "program_headers.h"
#include "staged_build.h"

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
  return reinterpret_cast<Fn>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("kernel32.dll"), name)));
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

bool StagedBuildWaiting(const char* staged, const char*) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExA(staged, GetFileExInfoStandard, &data) &&
         (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         (data.nFileSizeLow != 0 || data.nFileSizeHigh != 0);
}

// Flushing needs write access; where it cannot be had (a read-only file), the build is opened
// without it and goes in unflushed. Neither open shares write access, so neither succeeds while a
// writer, such as a download still in progress, has the file open. Both ask for the access its
// move needs (delete): a file another process holds without sharing it (a scanner) cannot be
// moved, and is refused here, before the backup move replaces the older backup.
StagedBuild::StagedBuild(const char* name) {
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_DELETE;
  HANDLE file = CreateFileA(name, GENERIC_READ | GENERIC_WRITE | DELETE, kShare, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  changeable_ = file != INVALID_HANDLE_VALUE;
  if (!changeable_) {
    file = CreateFileA(name, GENERIC_READ | DELETE, kShare, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (file != INVALID_HANDLE_VALUE && !support::Identify(file, &id_, &size_)) {
    CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    changeable_ = false;
  }
  file_ = file;
}

StagedBuild::~StagedBuild() {
  if (file_ != kInvalidFile) CloseHandle(file_);
}

// The open shares no write access: it succeeded only with no writer.
bool StagedBuild::HasNoWriter() const { return file_ != kInvalidFile; }

bool StagedBuild::IsCompleteProgram() const {
  const headers::Reader reader = {ReadAt, file_, size_};
  return HasNoWriter() && headers::IsPeProgramFor(reader, MachineRuns);
}

bool StagedBuild::MakeRunnableLike(const char*) { return true; }

// NTFS journals names and sizes, not contents: a staged build never flushed could be installed
// full of zeros after a power cut.
void StagedBuild::Sync() const {
  if (changeable_) FlushFileBuffers(file_);
}

// Judged right before the move, on a handle of the name that is this directory's own file (under
// Wine a link renamed onto the name since the first look opens as the file it names, whose final
// path is elsewhere: its move would bring that file into the install), and that file the one
// checked.
bool StagedBuild::IsStillAt(const char* name) const {
  FileId now;
  return support::Identify(name, &now, true) && SameFile(now, id_);
}
