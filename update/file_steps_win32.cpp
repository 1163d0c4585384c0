// File steps on Windows: GetFileAttributesA, MoveFileExA, the marker's CreateFileA and FAT's
// flushes.
#include <windows.h>

#include "common/support_win32.h"
#include "file_steps.h"

namespace {

using Handle = support::ScopedHandle;

}  // namespace

bool FileExists(const char* name) {
  const DWORD attributes = GetFileAttributesA(name);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool InstallIsOurs(const char* const*, int) { return true; }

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
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const Handle dir(CreateFileA(".", GENERIC_WRITE, kShare, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.valid()) return;
  wchar_t type[16];
  if (GetVolumeInformationByHandleW(dir.get(), nullptr, 0, nullptr, nullptr, nullptr, type, 16) &&
      type[0] == L'F' && type[1] == L'A' && type[2] == L'T') {
    const Handle file(CreateFileA(to, GENERIC_WRITE, kShare, nullptr, OPEN_EXISTING,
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
    if (known && support::Identify(from, &still) && still == moved) return false;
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

void WriteMarker(const char* name) {
  // Opened without truncating, since a "done" with other hard links shares its data with another
  // name, which must not change; the number of links comes from the open file itself.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  bool replace = false;
  {
    const Handle file(CreateFileA(name, GENERIC_WRITE, kShare, nullptr, OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return;
    BY_HANDLE_FILE_INFORMATION info;
    const bool known = GetFileInformationByHandle(file.get(), &info) != 0;
    replace = known && info.nNumberOfLinks > 1;
    if (known && !replace) {
      if (info.nFileSizeLow != 0 || info.nFileSizeHigh != 0) SetEndOfFile(file.get());  // at 0
      FlushFileBuffers(file.get());  // the marker is on disk before the launcher starts
    }
  }
  // A new empty file in its place: the marker must be there and empty, and dropping one name of a
  // file leaves the file under its others as it was.
  if (replace && DeleteFileA(name)) {
    const Handle file(CreateFileA(name, GENERIC_WRITE, kShare, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.valid()) FlushFileBuffers(file.get());
  }
}

// NTFS keeps name changes in order without a flush of the directory (see MoveReplacing). On FAT
// each move flushes the directory itself, with the file it moved, which only the move knows.
void SyncDirectory() {}
