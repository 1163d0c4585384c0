// Run guards on Windows: a console control handler, a run outside the launcher's job, and a named
// mutex for the directory.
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

// What the copy started outside the job finds at the end of its command line. It is how the copy
// knows it is one, and so never starts a copy of its own, whatever job it finds itself in. A
// caller that passes the mark itself only keeps the run from leaving a job: the check before the
// launcher is stopped (RunOutlivesLauncher) holds all the same.
constexpr wchar_t kCopyMark[] = L" --outside-launcher-job";

bool IsDetachedCopy() {
  const wchar_t* line = GetCommandLineW();
  size_t length = 0;
  while (line[length] != 0) ++length;
  constexpr size_t kMarkLength = sizeof kCopyMark / sizeof kCopyMark[0] - 1;
  if (length < kMarkLength) return false;
  for (size_t i = 0; i < kMarkLength; ++i) {
    if (line[length - kMarkLength + i] != kCopyMark[i]) return false;
  }
  return true;
}

bool InJob() {
  BOOL in_job = FALSE;
  return IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) && in_job;
}

constexpr DWORD kPathChars = 32768;

void CloseAll(const HANDLE (&handles)[3]) {
  for (const HANDLE h : handles) {
    if (h != nullptr) CloseHandle(h);
  }
}

// Starts this program again, outside the job where the job allows it (CREATE_BREAKAWAY_FROM_JOB;
// under SILENT_BREAKAWAY_OK every child is outside anyway), with our standard handles and no other
// handle, and waits for it. False when it could not be started: the job refuses breakaway
// (ERROR_ACCESS_DENIED), or a call failed; the run then goes on here.
bool StartCopyOutsideJob(wchar_t* path, wchar_t* command, int* status) {
  const DWORD length = GetModuleFileNameW(nullptr, path, kPathChars);
  if (length == 0 || length >= kPathChars) return false;
  DWORD at = 0;
  command[at++] = L'"';
  for (DWORD i = 0; i < length; ++i) command[at++] = path[i];
  command[at++] = L'"';
  for (const wchar_t* c = kCopyMark; *c != 0; ++c) command[at++] = *c;
  command[at] = 0;

  // Only inheritable handles can be handed down, and only those on the list are: inheritable
  // duplicates of the three standard handles.
  const HANDLE self = GetCurrentProcess();
  const DWORD kStd[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  HANDLE std[3] = {nullptr, nullptr, nullptr};
  HANDLE listed[3];
  DWORD count = 0;
  for (int i = 0; i < 3; ++i) {
    const HANDLE h = GetStdHandle(kStd[i]);
    if (h != nullptr && h != INVALID_HANDLE_VALUE &&
        DuplicateHandle(self, h, self, &std[i], 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      listed[count++] = std[i];
    } else {
      std[i] = nullptr;
    }
  }
  alignas(8) static unsigned char list_space[256];
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_space);
  SIZE_T list_size = sizeof list_space;
  bool has_list = false;
  if (count != 0) {
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) {
      CloseAll(std);
      return false;
    }
    has_list = UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, listed,
                                         count * sizeof(HANDLE), nullptr, nullptr) != 0;
    if (!has_list) {
      DeleteProcThreadAttributeList(list);
      CloseAll(std);
      return false;
    }
  }
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = std[0];
  startup.StartupInfo.hStdOutput = std[1];
  startup.StartupInfo.hStdError = std[2];
  startup.lpAttributeList = has_list ? list : nullptr;
  PROCESS_INFORMATION info;
  // With no standard handle (a window program's child) there is nothing to hand down.
  const BOOL started =
      CreateProcessW(path, command, nullptr, nullptr, has_list ? TRUE : FALSE,
                     CREATE_BREAKAWAY_FROM_JOB | (has_list ? EXTENDED_STARTUPINFO_PRESENT : 0),
                     nullptr, nullptr, &startup.StartupInfo, &info);
  if (has_list) DeleteProcThreadAttributeList(list);
  CloseAll(std);
  if (!started) return false;
  CloseHandle(info.hThread);
  DWORD code = 0;
  const bool waited = WaitForSingleObject(info.hProcess, INFINITE) == WAIT_OBJECT_0 &&
                      GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  // The copy ran: its status is the run's, or 0 (nothing known to have started) where it is lost.
  *status = waited ? static_cast<int>(code) : 0;
  return true;
}

// The module's path and the copy's command line, at their longest, are too big for the stack.
bool RunCopyOutsideJob(int* status) {
  constexpr SIZE_T kBytes = (2 * kPathChars + 64) * sizeof(wchar_t);
  auto* space = static_cast<wchar_t*>(VirtualAlloc(nullptr, kBytes, MEM_COMMIT, PAGE_READWRITE));
  if (space == nullptr) return false;
  const bool ran = StartCopyOutsideJob(space, space + kPathChars, status);
  VirtualFree(space, 0, MEM_RELEASE);
  return ran;
}

void PutHex(wchar_t*& out, DWORD value) {
  for (int shift = 28; shift >= 0; shift -= 4) *out++ = L"0123456789abcdef"[(value >> shift) & 15];
}

// The mutex name of the current directory: "Global\Korvanix Launcher 2.0 update " followed by the
// volume serial number, a hyphen and the 64-bit file index of the directory, in lower-case hex
// (8, then 16 digits), as GetFileInformationByHandle gives them for a handle to ".". They name the
// directory itself, so every spelling of it (a drive letter, subst, a UNC path, an 8.3 name, a
// junction) shares the name. False when the directory cannot be opened or asked.
bool LockName(wchar_t (&name)[80]) {
  const HANDLE dir =
      CreateFileA(".", FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = GetFileInformationByHandle(dir, &info) != 0;
  CloseHandle(dir);
  if (!known) return false;
  static const wchar_t kPrefix[] = L"Global\\Korvanix Launcher 2.0 update ";
  wchar_t* out = name;
  for (const wchar_t* c = kPrefix; *c != 0; ++c) *out++ = *c;
  PutHex(out, info.dwVolumeSerialNumber);
  *out++ = L'-';
  PutHex(out, info.nFileIndexHigh);
  PutHex(out, info.nFileIndexLow);
  *out = 0;
  return true;
}

}  // namespace

void HoldOffInterruptions() { SetConsoleCtrlHandler(HoldEvent, TRUE); }

bool RunInDetachedCopy(int* status) {
  // Node's and other launchers put their children in a job that kills everything in it once the
  // launcher's handle to it closes, that is, when the run terminates the launcher. Outside a job,
  // this one call is all it costs.
  if (!InJob() || IsDetachedCopy()) return false;
  return RunCopyOutsideJob(status);
}

bool RunOutlivesLauncher() {
  if (!InJob()) return true;
  // Still in a job: it refused breakaway, or put the copy back in. Ending the launcher ends the run
  // too where the job kills on closing. Where its limits cannot be read, the run goes on as before.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits,
                                 nullptr)) {
    return true;
  }
  return (limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) == 0;
}

int RunExclusively(int (*run)(), int if_busy) {
  wchar_t name[80];
  // Not inheritable, and the launcher starts with inheritance off anyway.
  const HANDLE mutex = LockName(name) ? CreateMutexW(nullptr, FALSE, name) : nullptr;
  // WAIT_ABANDONED: a run that held it was ended; the lock is ours now, and the files are in
  // whatever state that run left, which this run finishes like any other.
  const DWORD wait = mutex != nullptr ? WaitForSingleObject(mutex, kLockWaitMs) : WAIT_FAILED;
  const bool locked = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
  const int status = wait == WAIT_TIMEOUT ? if_busy : run();
  if (locked) ReleaseMutex(mutex);
  if (mutex != nullptr) CloseHandle(mutex);
  return status;
}

// See MoveReplacing: NTFS keeps name changes in order without a flush of the directory. On FAT
// each move flushes the directory itself, with the file it moved, which only the move knows.
void SyncDirectory() {}
