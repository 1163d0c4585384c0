// Run guards on Windows: a console control handler and a named mutex for the directory.
#include <windows.h>

#include "common/contract.h"
#include "common/support_win32.h"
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

void PutHex(wchar_t*& out, DWORD value) {
  for (int shift = 28; shift >= 0; shift -= 4) *out++ = L"0123456789abcdef"[(value >> shift) & 15];
}

// The mutex name of the current directory: kUpdateLockPrefix, then the directory's volume serial
// number and file index as GetFileInformationByHandle gives them for a handle to ".". They name the
// directory itself, so every spelling of it (a drive letter, subst, a UNC path, an 8.3 name, a
// junction) shares the name. False when the directory cannot be opened or asked.
bool LockName(wchar_t (&name)[80]) {
  FileId id;
  if (!support::Identify(".", &id)) return false;
  wchar_t* out = name;
  for (const wchar_t* c = kUpdateLockPrefix; *c != 0; ++c) *out++ = *c;
  PutHex(out, static_cast<DWORD>(id.volume));
  *out++ = L'-';
  PutHex(out, static_cast<DWORD>(id.index >> 32));
  PutHex(out, static_cast<DWORD>(id.index));
  *out = 0;
  return true;
}

}  // namespace

void HoldOffInterruptions() { SetConsoleCtrlHandler(HoldEvent, TRUE); }

int RunExclusively(int (*run)(), int if_busy) {
  wchar_t name[80];
  // Not inheritable, and the launcher starts with inheritance off anyway.
  const support::ScopedHandle mutex(LockName(name) ? CreateMutexW(nullptr, FALSE, name) : nullptr);
  // WAIT_ABANDONED: a run that held it was ended; the lock is ours now, and the files are in
  // whatever state that run left, which this run finishes like any other.
  const DWORD wait = mutex.valid() ? WaitForSingleObject(mutex.get(), kLockWaitMs) : WAIT_FAILED;
  const bool locked = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
  const int status = wait == WAIT_TIMEOUT ? if_busy : run();
  if (locked) ReleaseMutex(mutex.get());
  return status;
}
