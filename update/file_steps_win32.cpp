// File steps on Windows: GetFileAttributesA, the staged build's open, MoveFileExA and the marker's
// CreateFileA.
#include <windows.h>

#include "common/support_win32.h"
#include "file_steps.h"
#include "program_check.h"

namespace {

using Handle = support::ScopedHandle;
using support::Identify;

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

// Windows files carry no execute bit: any program may be started. What is left is what the file
// holds: a complete program for this machine, and on disk: NTFS journals names and sizes, not
// contents, so a staged build never flushed could be installed full of zeros after a power cut.
// Flushing needs a handle with write access; where one cannot be had (a read-only file), the
// headers are read through a handle without it and the move goes on unflushed. Neither open shares
// write access, so neither succeeds while a writer, such as a download still in progress, has the
// file open: installed half written, it would fail to start with a sharing violation.
bool PrepareStagedBuild(const char* staged, const char*, FileId* checked) {
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_DELETE;
  HANDLE opened = CreateFileA(staged, GENERIC_READ | GENERIC_WRITE, kShare, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  const bool writable = opened != INVALID_HANDLE_VALUE;
  if (!writable) {
    opened = CreateFileA(staged, GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  const Handle file(opened);
  if (!file.valid()) return false;  // unreadable or being written: it could not start
  LARGE_INTEGER size;
  const bool ready = Identify(file.get(), checked) && GetFileSizeEx(file.get(), &size) &&
                     IsProgramForThisMachine({reinterpret_cast<intptr_t>(file.get()),
                                              static_cast<unsigned long long>(size.QuadPart)});
  if (ready && writable) FlushFileBuffers(file.get());
  return ready;
}

bool IsFile(const char* name, const FileId& id) {
  const Handle file(CreateFileA(name, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  FileId now;
  return file.valid() && Identify(file.get(), &now) && now == id;
}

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
  if (MoveFileExA(from, to,
                  MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Between two hard links of one file a rename may succeed and change nothing (Wine's does):
    // the old name still there is no move.
    if (GetFileAttributesA(from) != INVALID_FILE_ATTRIBUTES) return false;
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
