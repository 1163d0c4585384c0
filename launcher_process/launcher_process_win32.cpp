// Launcher process services on Windows: a Toolhelp process snapshot, OpenProcess and
// TerminateProcess, CreateProcessA.
// stdio.h before anything that reaches libstdc++'s configuration (windows.h does, through
// stdlib.h), which would swap msvcrt's printf for MinGW's much larger one.
#include <stdio.h>
#include <string.h>
#include <windows.h>
// windows.h before tlhelp32.h, which relies on its types.
#include <tlhelp32.h>

#include "common/launcher_name.h"
#include "launcher_process.h"

namespace {

// Owns one handle for the scope of the function that obtained it.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// The id of the first process in the snapshot whose image name is exactly the launcher's, case
// included; 0 when there is none (0 is the idle process, never the launcher).
DWORD FindLauncher(HANDLE snapshot) {
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    if (strcmp(entry.szExeFile, kLauncherExeName) == 0) return entry.th32ProcessID;
  }
  return 0;
}

}  // namespace

bool IsLauncherRunning() {
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  return snapshot.valid() && FindLauncher(snapshot.get()) != 0;
}

bool TerminateLauncher() {
  // A fresh snapshot: the launcher seen a moment ago may have gone. No wait for the end follows;
  // the moves after this either find the executable free or report their failure.
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return false;
  const DWORD pid = FindLauncher(snapshot.get());
  if (pid == 0) return false;
  // Declared after the snapshot, so it is closed before it.
  Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  return process.valid() && TerminateProcess(process.get(), 0) != 0;
}

bool StartLauncher() {
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  // A relative application name is taken from the current directory, never from the search path;
  // inheritance is off, so no handle of ours reaches the launcher.
  if (!CreateProcessA(kLauncherExeName, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    const DWORD error = GetLastError();
    printf("CreateProcess failed (%d).\n", static_cast<int>(error));
    return false;
  }
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  return true;
}
