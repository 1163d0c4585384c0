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

// The volume serial number and file index of a directory: what names it, whatever the spelling.
struct DirectoryId {
  DWORD volume, high, low;
};

bool IdentifyDirectory(const wchar_t* path, DirectoryId* id) {
  Handle dir(CreateFileW(path, FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info;
  if (!dir.valid() || !GetFileInformationByHandle(dir.get(), &info)) return false;
  *id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// The longest path Windows gives, in characters.
constexpr DWORD kPathChars = 32768;

// True when the process `pid` runs from the directory `here`: the directory of its image, as
// QueryFullProcessImageNameW gives it into `image` (kPathChars long), is the same directory,
// whatever the two spellings. A launcher of another install has the launcher's name too; ending it
// would stop someone else's launcher and leave ours running. A process whose image cannot be
// located is not ours.
bool RunsFrom(DWORD pid, const DirectoryId& here, wchar_t* image) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  DWORD length = kPathChars;
  if (!process.valid() || !QueryFullProcessImageNameW(process.get(), 0, image, &length)) {
    return false;
  }
  while (length > 0 && image[length - 1] != L'\\') --length;
  if (length == 0) return false;
  // "C:\" keeps its backslash: "C:" alone is the drive's current directory.
  image[length >= 2 && image[length - 2] == L':' ? length : length - 1] = 0;
  DirectoryId dir;
  return IdentifyDirectory(image, &dir) && dir.volume == here.volume && dir.high == here.high &&
         dir.low == here.low;
}

// The id of the first process in the snapshot whose image name is exactly the launcher's, case
// included, and that runs from the current directory; 0 when there is none (0 is the idle process,
// never the launcher). The image path's room is taken only once a name matches: it is too big for
// the stack.
DWORD FindLauncher(HANDLE snapshot) {
  DirectoryId here;
  if (!IdentifyDirectory(L".", &here)) return 0;
  wchar_t* image = nullptr;
  DWORD found = 0;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more && found == 0;
       more = Process32Next(snapshot, &entry)) {
    if (strcmp(entry.szExeFile, kLauncherExeName) != 0) continue;
    if (image == nullptr) {
      image = static_cast<wchar_t*>(
          VirtualAlloc(nullptr, kPathChars * sizeof(wchar_t), MEM_COMMIT, PAGE_READWRITE));
      if (image == nullptr) break;
    }
    if (RunsFrom(entry.th32ProcessID, here, image)) found = entry.th32ProcessID;
  }
  if (image != nullptr) VirtualFree(image, 0, MEM_RELEASE);
  return found;
}

// How long the run waits for the end of the launcher it ended: TerminateProcess returns before
// the process has ended, and until then its executable is in use and a launcher that checks at its
// start for a running instance finds the old one.
constexpr DWORD kEndWaitMs = 5000;

// True when `h` is a console handle.
bool IsConsole(HANDLE h) {
  DWORD mode;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

}  // namespace

bool IsLauncherRunning() {
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  return snapshot.valid() && FindLauncher(snapshot.get()) != 0;
}

bool TerminateLauncher() {
  // A fresh snapshot: the launcher seen a moment ago may have gone.
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return false;
  const DWORD pid = FindLauncher(snapshot.get());
  if (pid == 0) return false;
  // Declared after the snapshot, so it is closed before it. Without the right to wait, the run
  // goes on without waiting.
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  const bool can_wait = h != nullptr;
  if (!can_wait) h = OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  Handle process(h);
  if (!process.valid() || TerminateProcess(process.get(), 0) == 0) return false;
  if (can_wait) WaitForSingleObject(process.get(), kEndWaitMs);
  return true;
}

bool StartLauncher() {
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  // With inheritance off, none of our standard handles but a console reaches the launcher. Where
  // none is a console, the start-up record says so itself: left to Windows, it would copy our
  // handles' values into the launcher, where they name nothing, and Wine would hand the launcher's
  // Linux process the pipes behind them, keeping them open for as long as it runs.
  if (!IsConsole(GetStdHandle(STD_INPUT_HANDLE)) && !IsConsole(GetStdHandle(STD_OUTPUT_HANDLE)) &&
      !IsConsole(GetStdHandle(STD_ERROR_HANDLE))) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = INVALID_HANDLE_VALUE;
    startup.hStdError = INVALID_HANDLE_VALUE;
  }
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
