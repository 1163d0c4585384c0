// Run guards on Windows: a console control handler and a named mutex for the directory.
#include <windows.h>

#include "run_guards.h"

namespace {

// Runs on a thread of its own for Ctrl+C, Ctrl+Break, a closed console window, a log-off or a
// shutdown, and never returns: the process ends when the run returns from main, not before. A
// handler routine is not inherited, unlike SetConsoleCtrlHandler(NULL, TRUE), so the launcher
// answers Ctrl+C as usual.
BOOL WINAPI HoldEvent(DWORD) {
  Sleep(INFINITE);
  return TRUE;
}

// The mutex name of the current directory: "Global\Korvanix Launcher 2.0 update " and 16 hex digits
// of the 64-bit FNV-1a hash of the directory's full path, upper-cased (invariant locale) as UTF-16
// little-endian bytes, so that the different spellings of one path share one name. False when the
// directory cannot be read.
bool LockName(wchar_t (&name)[64]) {
  wchar_t path[32768];
  const DWORD length = GetCurrentDirectoryW(32768, path);
  if (length == 0 || length >= 32768) return false;
  const int folded = LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, path, static_cast<int>(length),
                                  path, static_cast<int>(length));
  if (folded == 0) return false;
  unsigned long long hash = 14695981039346656037ull;
  for (int i = 0; i < folded; ++i) {
    hash = (hash ^ (path[i] & 0xffu)) * 1099511628211ull;
    hash = (hash ^ ((path[i] >> 8) & 0xffu)) * 1099511628211ull;
  }
  static const wchar_t kPrefix[] = L"Global\\Korvanix Launcher 2.0 update ";
  int at = 0;
  for (; kPrefix[at] != 0; ++at) name[at] = kPrefix[at];
  for (int shift = 60; shift >= 0; shift -= 4)
    name[at++] = L"0123456789abcdef"[(hash >> shift) & 15];
  name[at] = 0;
  return true;
}

}  // namespace

void HoldOffInterruptions() { SetConsoleCtrlHandler(HoldEvent, TRUE); }

int RunExclusively(int (*run)()) {
  wchar_t name[64];
  // Not inheritable, and the launcher starts with inheritance off anyway.
  const HANDLE mutex = LockName(name) ? CreateMutexW(nullptr, FALSE, name) : nullptr;
  // WAIT_ABANDONED: a run that held it was ended; the lock is ours now, and the files are in
  // whatever state that run left, which this run finishes like any other.
  const DWORD wait = mutex != nullptr ? WaitForSingleObject(mutex, INFINITE) : WAIT_FAILED;
  const bool locked = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
  const int status = run();
  if (locked) ReleaseMutex(mutex);
  if (mutex != nullptr) CloseHandle(mutex);
  return status;
}

// See MoveReplacing: NTFS keeps name changes in order without a flush of the directory.
void SyncDirectory() {}
