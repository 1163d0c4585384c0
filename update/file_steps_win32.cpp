// File steps on Windows: GetFileAttributesA, the staged build's open, MoveFileExA and the marker's
// CreateFileA.
#include <windows.h>

#include "file_steps.h"
#include "program_check.h"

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

// FAT keeps no journal, and under Wine a move is a rename() on the Linux file system, whose vfat
// driver gives a renamed file's new entry its start and size only when the file itself is written
// back, and its name only when the directory is. A power cut after the run could find the old
// names, or the new ones on empty files. So on FAT, after a move, the moved file and then the
// directory are flushed (Wine: an fsync of each). NTFS needs neither; there it costs one look at
// the volume.
void FlushMoveOnFat(const char* to) {
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE dir = CreateFileA(".", GENERIC_WRITE, kShare, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return;
  wchar_t type[16];
  if (GetVolumeInformationByHandleW(dir, nullptr, 0, nullptr, nullptr, nullptr, type, 16) &&
      type[0] == L'F' && type[1] == L'A' && type[2] == L'T') {
    const HANDLE file = CreateFileA(to, GENERIC_WRITE, kShare, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      FlushFileBuffers(file);
      CloseHandle(file);
    }
    FlushFileBuffers(dir);
  }
  CloseHandle(dir);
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
  LARGE_INTEGER size;
  const bool ready = IdOf(file, checked) && GetFileSizeEx(file, &size) &&
                     IsProgramForThisMachine({reinterpret_cast<intptr_t>(file),
                                              static_cast<unsigned long long>(size.QuadPart)});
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

bool VolumeHasRoom() {
  ULARGE_INTEGER available, total;
  return !GetDiskFreeSpaceExA(".", &available, &total, nullptr) || total.QuadPart == 0 ||
         available.QuadPart != 0;
}

// NTFS needs no flush of a directory: it logs its name changes in order, so a marker never reaches
// the disk ahead of the moves before it. MOVEFILE_WRITE_THROUGH makes a move done as copy and
// delete durable before it returns. FAT gets its flushes (FlushMoveOnFat).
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
    if (GetFileAttributesA(from) != INVALID_FILE_ATTRIBUTES) return -1;
    FlushMoveOnFat(to);
    return 0;
  }
  if (read_only) SetFileAttributesA(to, attributes);  // it stays the backup
  return -1;
}

int MoveNoReplace(const char* from, const char* to) {
  if (!MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) return -1;
  FlushMoveOnFat(to);
  return 0;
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
