// File steps on Windows: GetFileAttributesA, MoveFileExA, the marker's CreateFileA and FAT's
// flushes.
#include <windows.h>

#include "common/name_rules.h"
#include "common/support_win32.h"
#include "file_steps.h"

namespace {

using Handle = support::ScopedHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

bool FileExists(const char* name) {
  const DWORD attributes = GetFileAttributesA(name);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

namespace {}  // namespace

// Windows' files are not asked for their owners; what is asked is that each name is the file it
// names, in this directory, and no other name there is that name to Windows (IsNamedHere).
bool InstallIsOurs(const char* const* names, int count) {
  for (int i = 0; i < count; ++i) {
    // A name whose attributes cannot be read counts as absent, as everywhere in the run.
    FileId id;
    if (!FileIdentity(names[i], &id) && FileExists(names[i])) return false;
  }
  return true;
}

// This directory's own file of that name, judged on the handle its identity comes from
// (IsNamedHere): the build kept is never a link put under the launcher's name since the first look.
bool FileIdentity(const char* name, FileId* id) { return support::Identify(name, id, true); }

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
bool MoveReplacing(const char* from, const char* to, const char*, const FileId* expected) {
  // Only the file expected: another moved over `to` would cost the file `to` holds.
  FileId moved, still;
  if (expected == nullptr || !support::Identify(from, &moved, true) ||
      !SameFile(moved, *expected)) {
    return false;
  }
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
    // the same file still under the old name is no move. Another file there since (another
    // process's, in the instant the name was free) is no reason to say so.
    if (support::Identify(from, &still) && SameFile(still, moved)) return false;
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
      if (file.valid() && !support::IsNamedHere(file.get(), name)) {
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
