// File steps on Windows: GetFileAttributesA, the staged build's PE headers, MoveFileExA and the
// marker's CreateFileA.
#include <stddef.h>
#include <windows.h>

#include "file_steps.h"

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

// True when the open file `file` is a program this Windows can start: an MZ header pointing inside
// the file at "PE\0\0", an executable image that is no DLL, built for a machine this Windows runs,
// with the optional header that machine needs, and every section's data inside the file. Only the
// headers are read, whatever the file's size, and nothing a loader ignores is checked: no checksum
// (Windows checks none for a program), nothing after the sections (an Authenticode signature, or
// data a build carries). What an error page, a download cut short or another machine's build fails
// here would fail at its start instead, after the previous build had been moved aside.
bool IsProgramForThisMachine(HANDLE file) {
  LARGE_INTEGER length;
  if (!GetFileSizeEx(file, &length)) return false;
  const auto size = static_cast<unsigned long long>(length.QuadPart);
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

}  // namespace

bool FileExists(const char* name) {
  const DWORD attributes = GetFileAttributesA(name);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// MoveFileExA within one directory is a rename: a move is never left half done.
void FinishInterruptedMove(const char*, const char*, const char*) {}

bool StagedBuildWaiting(const char* staged, const char*) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExA(staged, GetFileExInfoStandard, &data) &&
         (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
         (data.nFileSizeLow != 0 || data.nFileSizeHigh != 0);
}

namespace {

// The file index of the open file `file` and its volume's serial number.
bool IdOf(HANDLE file, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  id->volume = info.dwVolumeSerialNumber;
  id->index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

}  // namespace

// Windows files carry no execute bit: any program may be started. What is left is what the file
// holds: a complete program for this machine, and on disk: NTFS journals names and sizes, not
// contents, so a staged build never flushed could be installed full of zeros after a power cut.
// Flushing needs a handle with write access; where one cannot be had (a read-only file), the
// headers are read through a handle without it and the move goes on unflushed. Neither open shares
// write access, so neither succeeds while a writer, such as a download still in progress, has the
// file open: installed half written, it would fail to start with a sharing violation.
bool PrepareStagedBuild(const char* staged, const char*, FileId* checked) {
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_DELETE;
  bool writable = true;
  HANDLE file = CreateFileA(staged, GENERIC_READ | GENERIC_WRITE, kShare, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    writable = false;
    file = CreateFileA(staged, GENERIC_READ, kShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
  }
  if (file == INVALID_HANDLE_VALUE)
    return false;  // unreadable or being written: it could not start
  const bool ready = IdOf(file, checked) && IsProgramForThisMachine(file);
  if (ready && writable) FlushFileBuffers(file);
  CloseHandle(file);
  return ready;
}

bool IsFile(const char* name, const FileId& id) {
  const HANDLE file = CreateFileA(name, FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FileId now;
  const bool same = IdOf(file, &now) && now.volume == id.volume && now.index == id.index;
  CloseHandle(file);
  return same;
}

// Windows offers no way to flush a directory without administrator rights, and needs none: NTFS
// logs its name changes in order, so a marker never reaches the disk ahead of the moves before it.
// MOVEFILE_WRITE_THROUGH makes a move done as copy and delete durable before it returns.
int MoveReplacing(const char* from, const char* to, const char*) {
  // A rename keeps attributes, so a read-only executable leaves a read-only backup, which Windows
  // refuses to replace (ERROR_ACCESS_DENIED). That backup is about to be superseded anyway.
  const DWORD attributes = GetFileAttributesA(to);
  const bool read_only = attributes != INVALID_FILE_ATTRIBUTES &&
                         (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) ==
                             FILE_ATTRIBUTE_READONLY;
  if (read_only) SetFileAttributesA(to, attributes & ~FILE_ATTRIBUTE_READONLY);
  if (MoveFileExA(from, to,
                  MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Between two hard links of one file a rename may succeed and change nothing (Wine's does):
    // the old name still there is no move.
    return GetFileAttributesA(from) == INVALID_FILE_ATTRIBUTES ? 0 : -1;
  }
  if (read_only) SetFileAttributesA(to, attributes);  // it stays the backup
  return -1;
}

int MoveNoReplace(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

void WriteMarker(const char* name) {
  // Opened without truncating, since a "done" with other hard links shares its data with another
  // name, which must not change; the number of links comes from the open file itself.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE file = CreateFileA(name, GENERIC_WRITE, kShare, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(file, &info) != 0;
  const bool replace = known && info.nNumberOfLinks > 1;
  if (known && !replace) {
    if (info.nFileSizeLow != 0 || info.nFileSizeHigh != 0) SetEndOfFile(file);  // at offset 0
    FlushFileBuffers(file);  // the marker is on disk before the launcher starts
  }
  CloseHandle(file);
  // A new empty file in its place: the marker must be there and empty, and dropping one name of a
  // file leaves the file under its others as it was.
  if (replace && DeleteFileA(name)) {
    file = CreateFileA(name, GENERIC_WRITE, kShare, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      FlushFileBuffers(file);
      CloseHandle(file);
    }
  }
}
