// What the Windows leaves share: a handle owned for a scope, a file's identity, a deadline on the
// tick count, the console test, and the longest path. The identities are out of line
// (support_win32.cpp): each is called from several leaves.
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

/// The file index of the open file `file` and its volume's serial number; with `size`, its size in
/// bytes too.
bool Identify(HANDLE file, FileId* id, unsigned long long* size = nullptr);

/// The identity of the file or directory at `path`, opened for its attributes alone, with every
/// kind of sharing, so that no other open is refused meanwhile. False when it cannot be opened or
/// asked, and, with `named_here`, when the file opened is not the one named `path` in the current
/// directory (IsNamedHere, on the handle the identity is read from).
bool Identify(const char* path, FileId* id, bool named_here = false);
bool Identify(const wchar_t* path, FileId* id);

/// True when the open `file` is the one named `name` in the current directory, not a file the name
/// only leads to. Under Wine a Unix symbolic link opens as the file behind it, with nothing in its
/// attributes to say so, and a move or a write of the name reaches that file: a private file of
/// another directory would be moved into the install, another file truncated. Its final path,
/// which Wine resolves, names the file itself: it must end in `name`, letter case aside, in a
/// directory that is this one by identity, and no other entry of the directory may be that name
/// to Windows (a case variant, which Wine's lookups can reach in its place). Where a file system
/// cannot give a final path (some virtual and shared-folder drivers cannot), the name's own
/// attributes decide: a link on Windows is a reparse point.
bool IsNamedHere(HANDLE file, const char* name);

/// A moment `ms` milliseconds from its making, on the tick count.
class Deadline {
 public:
  explicit Deadline(DWORD ms) : begin_(GetTickCount()), ms_(ms) {}
  /// Milliseconds left, 0 once the moment has passed.
  DWORD LeftMs() const {
    const DWORD spent = GetTickCount() - begin_;
    return spent < ms_ ? ms_ - spent : 0;
  }
  bool Passed() const { return LeftMs() == 0; }

 private:
  DWORD begin_, ms_;
};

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
