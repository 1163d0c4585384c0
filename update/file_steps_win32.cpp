// File steps on Windows: GetFileAttributesA, MoveFileExA and the C runtime's fopen_s.
#include <windows.h>
// windows.h first, for the runtime's declarations below.
#include <stdio.h>

#include "file_steps.h"

bool FileExists(const char* name) {
  const DWORD attributes = GetFileAttributesA(name);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// MoveFileExA within one directory is a rename: a move is never left half done.
bool StagedBuildWaiting(const char* staged, const char*) { return FileExists(staged); }

int MoveReplacing(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING) ? 0 : -1;
}

int MoveNoReplace(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_COPY_ALLOWED) ? 0 : -1;
}

// Windows files carry no execute bit: any file may be started.
void MakeRunnableLike(const char*, const char*) {}

void WriteMarker(const char* name) {
  FILE* file = nullptr;
  if (fopen_s(&file, name, "wt") == 0 && file != nullptr) fclose(file);
}
