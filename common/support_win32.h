// What the Windows leaves share: a handle owned for a scope, a file's identity, the console test,
// and the longest path.
#pragma once

#include <windows.h>

#include "common/file_id.h"

namespace support {

/// The longest path Windows gives, in characters.
constexpr DWORD kPathChars = 32768;

/// Owns one handle for the scope of the function that obtained it. Both null and
/// INVALID_HANDLE_VALUE mean none.
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ~ScopedHandle() { reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }
  /// Where a call that returns a handle through a pointer puts it.
  HANDLE* out() { return &h_; }
  void reset() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

/// The file index of the open file `file` and its volume's serial number.
inline bool Identify(HANDLE file, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file, &info)) return false;
  id->volume = info.dwVolumeSerialNumber;
  id->index = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

/// True when `h` is a console handle.
inline bool IsConsole(HANDLE h) {
  DWORD mode;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

/// True when one of this process's standard handles is a console.
inline bool HasConsoleHandle() {
  return IsConsole(GetStdHandle(STD_INPUT_HANDLE)) || IsConsole(GetStdHandle(STD_OUTPUT_HANDLE)) ||
         IsConsole(GetStdHandle(STD_ERROR_HANDLE));
}

}  // namespace support
