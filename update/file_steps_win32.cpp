// File steps on Windows: GetFileAttributesA, MoveFileExA, the marker's CreateFileA and FAT's
// flushes.
#include <windows.h>

#include "common/name_rules.h"
#include "common/path_rules.h"
#include "common/support_win32.h"
#include "file_steps.h"

namespace {

using Handle = support::ScopedHandle;
using support::kPathChars;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// True when the open `file` is the one named `name` in the directory of identity `here`, not a
// file the name only leads to. Under Wine a Unix symbolic link opens as the file behind it, with
// nothing in its attributes to say so, and a move or a write of the name reaches that file: a
// private file of another directory would be moved into the install, another file truncated. Its
// final path, which Wine resolves, names the file itself. Where a file system cannot give a final
// path (some virtual and shared-folder drivers cannot), the name's own attributes decide: a link
// on Windows is a reparse point.
bool IsNamedHere(HANDLE file, const char* name, const FileId& here) {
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
    named = support::Identify(path, &dir) && SameFile(dir, here);
  }
  VirtualFree(path, 0, MEM_RELEASE);
  return named;
}

}  // namespace

bool FileExists(const char* name) {
  const DWORD attributes = GetFileAttributesA(name);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Windows' files are not asked for their owners; what is asked is that each name is the file it
// names, in this directory.
bool InstallIsOurs(const char* const* names, int count) {
  FileId here;
  if (!support::Identify(L".", &here)) return false;
  for (int i = 0; i < count; ++i) {
    const Handle file(CreateFileA(names[i], FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file.valid()) {
      const DWORD error = GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) continue;
      return false;
    }
    if (!IsNamedHere(file.get(), names[i], here)) return false;
  }
  return true;
}

bool FileIdentity(const char* name, FileId* id) { return support::Identify(name, id); }

// MoveFileExA within one directory is a rename: a move is never left half done.
void FinishInterruptedMove(const char*, const char*, const char*) {}

namespace {

// FAT keeps no journal, and under Wine a move is a rename() on the Linux file system, whose vfat
// driver gives a renamed file's new entry its start and size only when the file itself is written
// back, and its name only when the directory is. A power cut after the run could find the old
// names, or the new ones on empty files. So on FAT, after a move, the moved file and then the
// directory are flushed (Wine: an fsync of each). NTFS needs neither; there it costs one look at
// the volume.
void FlushMoveOnFat(const char* to) {
  const Handle dir(CreateFileA(".", GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.valid()) return;
  wchar_t type[16];
  if (GetVolumeInformationByHandleW(dir.get(), nullptr, 0, nullptr, nullptr, nullptr, type, 16) &&
      type[0] == L'F' && type[1] == L'A' && type[2] == L'T') {
    const Handle file(CreateFileA(to, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.valid()) FlushFileBuffers(file.get());
    FlushFileBuffers(dir.get());
  }
}

}  // namespace

bool VolumeHasRoom() {
  ULARGE_INTEGER available, total;
  return !GetDiskFreeSpaceExA(".", &available, &total, nullptr) || total.QuadPart == 0 ||
         available.QuadPart != 0;
}

// NTFS needs no flush of a directory: it logs its name changes in order, so a marker never reaches
// the disk ahead of the moves before it. MOVEFILE_WRITE_THROUGH makes a move done as copy and
// delete durable before it returns. FAT gets its flushes (FlushMoveOnFat).
bool MoveReplacing(const char* from, const char* to, const char*) {
  // A rename keeps attributes, so a read-only executable leaves a read-only backup, which Windows
  // refuses to replace (ERROR_ACCESS_DENIED). That backup is about to be superseded anyway.
  const DWORD attributes = GetFileAttributesA(to);
  const bool read_only = attributes != INVALID_FILE_ATTRIBUTES &&
                         (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) ==
                             FILE_ATTRIBUTE_READONLY;
  if (read_only) SetFileAttributesA(to, attributes & ~FILE_ATTRIBUTE_READONLY);
  FileId moved, still;
  const bool known = support::Identify(from, &moved);
  if (MoveFileExA(from, to,
                  MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Between two hard links of one file a rename may succeed and change nothing (Wine's does):
    // the same file still under the old name is no move. Another file there since (another
    // process's, in the instant the name was free) is no reason to say so.
    if (known && support::Identify(from, &still) && SameFile(still, moved)) return false;
    FlushMoveOnFat(to);
    return true;
  }
  if (read_only) SetFileAttributesA(to, attributes);  // it stays the backup
  return false;
}

bool MoveNoReplace(const char* from, const char* to) {
  if (!MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) return false;
  FlushMoveOnFat(to);
  return true;
}

bool WriteMarker(const char* name) {
  // Opened without truncating, since a "done" with other hard links shares its data with another
  // name, which must not change; the number of links comes from the open file itself. A new one
  // is created only where nothing has the name (CREATE_NEW never follows a link, where an open
  // that may create would create a dangling link's target); one already there is written only
  // when it is this directory's file of that name, never the file a link leads to.
  {
    Handle file(CreateFileA(name, GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() && GetLastError() == ERROR_FILE_EXISTS) {
      *file.out() = CreateFileA(name, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
      FileId here;
      if (file.valid() &&
          !(support::Identify(L".", &here) && IsNamedHere(file.get(), name, here))) {
        return false;
      }
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!file.valid() || !GetFileInformationByHandle(file.get(), &info)) return false;
    if (info.nNumberOfLinks == 1) {
      const bool empty =
          (info.nFileSizeLow == 0 && info.nFileSizeHigh == 0) || SetEndOfFile(file.get());  // at 0
      FlushFileBuffers(file.get());  // the marker is on disk before the launcher starts
      return empty;
    }
  }
  // A new empty file in its place: the marker must be there and empty, and dropping one name of a
  // file leaves the file under its others as it was.
  if (!DeleteFileA(name)) return false;
  const Handle file(CreateFileA(name, GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.valid()) FlushFileBuffers(file.get());
  return file.valid();
}

// NTFS keeps name changes in order without a flush of the directory (see MoveReplacing). On FAT
// each move flushes the directory itself, with the file it moved, which only the move knows.
void SyncDirectory() {}
