// File identity on Windows: GetFileInformationByHandle, through a handle opened for it alone.
#include "common/support_win32.h"

#include "common/name_rules.h"
#include "common/path_rules.h"

namespace support {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

bool Identify(HANDLE file, FileId* id, unsigned long long* size) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  id->volume = info.dwVolumeSerialNumber;
  id->index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  if (size != nullptr) {
    *size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  return true;
}

// FILE_FLAG_BACKUP_SEMANTICS opens a directory as well as a file.
bool Identify(const char* path, FileId* id, bool named_here) {
  const ScopedHandle file(CreateFileA(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file.valid() && (!named_here || IsNamedHere(file.get(), path)) && Identify(file.get(), id);
}

bool Identify(const wchar_t* path, FileId* id) {
  const ScopedHandle file(CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file.valid() && Identify(file.get(), id);
}

bool IsNamedHere(HANDLE file, const char* name) {
  // ".", then "*", written here rather than as literals: a literal would open a block of
  // constants of this file's own in update.exe, whose 16 KiB have no room for it.
  wchar_t pattern[] = {L'.', 0};
  FileId here;
  if (!Identify(pattern, &here)) return false;
  // A Linux directory under Wine tells case apart, Wine's lookups do not: `DONE` beside `done`, or
  // `korvanix launcher 2.0.exe` beside the launcher, is a second file that the name may open, move
  // or start in its place, as a link would.
  WIN32_FIND_DATAW entry;
  pattern[0] = L'*';
  const HANDLE find = FindFirstFileW(pattern, &entry);
  int named_so = 0;
  if (find != INVALID_HANDLE_VALUE) {
    do {
      named_so += name_rules::SameName(entry.cFileName, name);
    } while (FindNextFileW(find, &entry));
    // A listing that failed before its end may hold a variant among the entries not read.
    if (GetLastError() != ERROR_NO_MORE_FILES) named_so = 0;
    FindClose(find);
  }
  // Not there at all: the directory could not be read.
  if (named_so != 1) return false;
  constexpr SIZE_T kBytes = kPathChars * sizeof(wchar_t);
  auto* path = static_cast<wchar_t*>(VirtualAlloc(nullptr, kBytes, MEM_COMMIT, PAGE_READWRITE));
  if (path == nullptr) return false;
  bool named = false;
  const DWORD length = GetFinalPathNameByHandleW(file, path, kPathChars, 0);
  if (length == 0) {
    const DWORD attributes = GetFileAttributesA(name);
    named =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  }
  const size_t base = length < kPathChars ? path_rules::NameOffset(path, length, L'\\') : 0;
  if (base > 0 && name_rules::SameName(path + base, name)) {
    path[path_rules::WindowsDirectoryLength(path, base)] = 0;
    FileId dir;
    named = Identify(path, &dir) && SameFile(dir, here);
  }
  VirtualFree(path, 0, MEM_RELEASE);
  return named;
}

}  // namespace support
