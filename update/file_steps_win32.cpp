// File steps on Windows: GetFileAttributesA, MoveFileExA and the C runtime's fopen_s.
#include <windows.h>
// windows.h first, for the runtime's declarations below.
#include <io.h>
#include <stdio.h>

#include "file_steps.h"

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

// Windows files carry no execute bit: any file may be started. What is left is the data: NTFS
// journals names and sizes, not contents, so a staged build never flushed could be installed full
// of zeros after a power cut. Flushing needs a handle with write access; where one cannot be had
// (a read-only file), the move goes on unflushed.
bool PrepareStagedBuild(const char* staged, const char*) {
  const HANDLE file =
      CreateFileA(staged, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    FlushFileBuffers(file);
    CloseHandle(file);
  }
  return true;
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
    return 0;
  }
  if (read_only) SetFileAttributesA(to, attributes);  // it stays the backup
  return -1;
}

int MoveNoReplace(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH) ? 0 : -1;
}

void WriteMarker(const char* name) {
  FILE* file = nullptr;
  if (fopen_s(&file, name, "wt") != 0 || file == nullptr) return;
  _commit(_fileno(file));  // FlushFileBuffers: the marker is on disk before the launcher starts
  fclose(file);
}
