// File identity on Windows: GetFileInformationByHandle, through a handle opened for it alone.
#include "common/support_win32.h"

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
bool Identify(const char* path, FileId* id) {
  const ScopedHandle file(CreateFileA(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file.valid() && Identify(file.get(), id);
}

bool Identify(const wchar_t* path, FileId* id) {
  const ScopedHandle file(CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file.valid() && Identify(file.get(), id);
}

}  // namespace support
