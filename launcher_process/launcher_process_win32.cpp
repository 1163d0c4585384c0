// Launcher process services on Windows: a Toolhelp process snapshot, OpenProcess and
// TerminateProcess, CreateProcessA.
#include <string.h>
#include <windows.h>
// windows.h before tlhelp32.h, which relies on its types.
#include <tlhelp32.h>

#include "common/contract.h"
#include "common/name_rules.h"
#include "common/path_rules.h"
#include "common/support_win32.h"
#include "ending.h"
#include "launcher_process.h"

namespace {

using Handle = support::ScopedHandle;

using ending::Seen;
using support::Deadline;
using support::kPathChars;

// What a look that failed with `error` saw: a failure that passes (no memory or handle for now:
// the walk is made again), or no answer.
// A failure that passes: no memory for now, or a file another process holds for a moment (an
// anti-malware scanner opening a fresh executable), which says nothing of the file itself.
Seen SeenAfter(DWORD error) {
  return error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY ||
                 error == ERROR_NO_SYSTEM_RESOURCES || error == ERROR_SHARING_VIOLATION ||
                 error == ERROR_LOCK_VIOLATION
             ? Seen::kNotNow
             : Seen::kUnknown;
}

// The name at the end of `path` (`length` characters): where it starts, 0 when there is no
// directory before it.
DWORD NameOffset(const wchar_t* path, DWORD length) {
  return static_cast<DWORD>(path_rules::NameOffset(path, length, L'\\'));
}

// What this install's launcher goes by in the process list: its name, in any case (Windows names
// ignore case), its 8.3 short name (a launcher started through it is listed under it), and, where
// the launcher's name is a symbolic link, its target's name; and the directories a process of it
// runs from: this one, or the link target's.
struct InstallLauncher {
  FileId here;
  bool has_target = false;
  FileId target_dir;
  char names[3][MAX_PATH];
  int name_count = 0;
};

void AddName(InstallLauncher* l, const char* name) {
  if (name[0] == 0 || strlen(name) >= MAX_PATH) return;
  strcpy(l->names[l->name_count++], name);
}

// The link target of the launcher's name, when it is a symbolic link: its name into `l`, its
// directory's identity too. `path` has room for kPathChars. The snapshot lists ANSI image names,
// so the target's name is converted to the ANSI code page: a target named outside it (a letter
// the code page lacks becomes "?") matches no process, and a launcher started through such a link
// is not found by that name; its own name still finds one started through it.
void AddLinkTarget(InstallLauncher* l, wchar_t* path) {
  const DWORD attributes = GetFileAttributesA(kLauncherExeName);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return;
  }
  Handle file(CreateFileA(kLauncherExeName, FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return;
  const DWORD length = GetFinalPathNameByHandleW(file.get(), path, kPathChars, 0);
  if (length == 0 || length >= kPathChars) return;
  const DWORD base = NameOffset(path, length);
  if (base == 0) return;
  char name[MAX_PATH];
  const int converted = WideCharToMultiByte(CP_ACP, 0, path + base, static_cast<int>(length - base),
                                            name, MAX_PATH - 1, nullptr, nullptr);
  if (converted <= 0) return;
  name[converted] = 0;
  path[path_rules::WindowsDirectoryLength(path, base)] = 0;
  if (!support::Identify(path, &l->target_dir)) return;
  l->has_target = true;
  AddName(l, name);
}

bool LookAtInstall(InstallLauncher* l, wchar_t* path) {
  if (!support::Identify(L".", &l->here)) return false;
  AddName(l, kLauncherExeName);
  char short_name[MAX_PATH];
  const DWORD length = GetShortPathNameA(kLauncherExeName, short_name, MAX_PATH);
  if (length != 0 && length < MAX_PATH) AddName(l, short_name);
  AddLinkTarget(l, path);
  return true;
}

// True when a process of image name `name` may be this install's launcher: the only test most
// processes cost.
bool IsLauncherName(const InstallLauncher& l, const char* name) {
  for (int i = 0; i < l.name_count; ++i) {
    if (name_rules::SameName(name, l.names[i])) return true;
  }
  return false;
}

// Whether the process `pid` runs from this install: the directory of its image, as
// QueryFullProcessImageNameW gives it into `image` (kPathChars long), is this directory or the
// launcher's link target's, whatever the spellings. A launcher of another install has the
// launcher's name too, and so has a hard link of ours elsewhere; ending it would stop someone
// else's launcher. A process gone meanwhile, or whose image's directory is gone, is not ours; one
// that cannot be asked cannot be told from ours.
Seen RunsFromInstall(DWORD pid, const InstallLauncher& l, wchar_t* image) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) {
    const DWORD error = GetLastError();
    return error == ERROR_INVALID_PARAMETER ? Seen::kGone : SeenAfter(error);
  }
  DWORD length = kPathChars;
  if (!QueryFullProcessImageNameW(process.get(), 0, image, &length)) {
    return SeenAfter(GetLastError());
  }
  length = NameOffset(image, length);
  if (length == 0) return Seen::kNotOurs;
  image[path_rules::WindowsDirectoryLength(image, length)] = 0;
  FileId dir;
  if (!support::Identify(image, &dir)) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Seen::kGone
                                                                          : SeenAfter(error);
  }
  return SameFile(dir, l.here) || (l.has_target && SameFile(dir, l.target_dir)) ? Seen::kOurs
                                                                                : Seen::kNotOurs;
}

// The process calls the ending policy makes, over a Toolhelp snapshot and process handles.
class Processes {
 public:
  struct Process {
    DWORD pid;
    HANDLE handle;  // null until opened, and when gone
  };

  Processes(const InstallLauncher& l, wchar_t* image) : l_(l), image_(image) {}

  // Offers each process named like the launcher, with what a look at it saw, from a fresh
  // snapshot each time, as the launcher seen a moment ago may have gone.
  template <typename Visit>
  Seen Candidates(bool, Visit visit) {
    Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot.valid()) return SeenAfter(GetLastError());
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    // The list holds this process at least: an empty one is no answer.
    if (!Process32First(snapshot.get(), &entry)) return SeenAfter(GetLastError());
    do {
      if (!IsLauncherName(l_, entry.szExeFile)) continue;
      const Seen seen = RunsFromInstall(entry.th32ProcessID, l_, image_);
      if (!visit(Process{entry.th32ProcessID, nullptr}, seen)) return Seen::kRead;
    } while (Process32Next(snapshot.get(), &entry));
    const DWORD error = GetLastError();
    return error == ERROR_NO_MORE_FILES ? Seen::kRead : SeenAfter(error);
  }

  // Before a walk is made again: a moment for what passes to pass.
  static void Pause() { Sleep(2); }

  // With the rights both to end it and to await its end: a process that denies the wait would
  // leave the run not knowing when its files are free.
  ending::Opened Open(Process& p, bool) {
    p.handle = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, p.pid);
    if (p.handle != nullptr) return ending::Opened::kOpen;
    return GetLastError() == ERROR_INVALID_PARAMETER ? ending::Opened::kGone
                                                     : ending::Opened::kRefused;
  }

  // A process that has just ended by itself refuses the request, and is no refusal.
  bool End(Process& p) {
    return p.handle == nullptr || TerminateProcess(p.handle, 0) != 0 ||
           WaitForSingleObject(p.handle, 0) == WAIT_OBJECT_0;
  }

  void Close(Process& p) {
    if (p.handle != nullptr) CloseHandle(p.handle);
  }

  // TerminateProcess returns before the process has ended, and until then its executable is in
  // use and a launcher that checks at its start for a running instance finds the old one: the run
  // waits for the end of each in turn, all of them within the one bound.
  void AwaitAll(Process* all, size_t count, const Deadline& deadline) {
    for (size_t i = 0; i < count; ++i) {
      if (all[i].handle != nullptr &&
          WaitForSingleObject(all[i].handle, deadline.LeftMs()) != WAIT_OBJECT_0) {
        return;  // the bound has passed, or no wait is possible
      }
    }
  }

  static void* AllocPages(size_t size) {
    return VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE);
  }
  static void FreePages(void* p, size_t) { VirtualFree(p, 0, MEM_RELEASE); }

 private:
  const InstallLauncher& l_;
  wchar_t* image_;
};

// This install's launcher as a walk sees it, with the memory its looks take: the image path and
// the link target's, at their longest, are too big for the stack. `ready` is false when the
// memory or the look at the install could not be had: no walk can be made then.
class Walks {
 public:
  Walks()
      : image_(static_cast<wchar_t*>(Processes::AllocPages(kPathChars * sizeof(wchar_t)))),
        ready_(image_ != nullptr && LookAtInstall(&install_, image_)),
        processes_(install_, image_) {}
  ~Walks() {
    if (image_ != nullptr) Processes::FreePages(image_, 0);
  }
  Walks(const Walks&) = delete;
  Walks& operator=(const Walks&) = delete;
  bool ready() const { return ready_; }
  Processes& processes() { return processes_; }

 private:
  InstallLauncher install_;
  wchar_t* image_;
  bool ready_;
  Processes processes_;
};

}  // namespace

// A look that cannot be made is no proof that no launcher runs.
bool IsLauncherRunning() {
  Walks walks;
  return !walks.ready() || ending::AnyRunning(walks.processes(), Deadline(kLauncherEndWaitMs));
}

// Where no walk can be made, nothing is ended.
ending::Ended TerminateLauncher() {
  Walks walks;
  return walks.ready() ? ending::EndAll(walks.processes(), Deadline(kLauncherEndWaitMs))
                       : ending::Ended::kNone;
}

Started StartLauncher(const FileId* expected, int* error) {
  // Only what the run installed or kept is started, held open without delete sharing from its
  // check to its start, so that nothing else can be put under its name meanwhile.
  const Handle held(CreateFileA(kLauncherExeName, FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                nullptr));
  FileId id;
  if (!held.valid()) {
    *error = static_cast<int>(GetLastError());
    return Started::kFailed;
  }
  if (expected == nullptr || !support::Identify(held.get(), &id) || !SameFile(id, *expected)) {
    *error = ERROR_ACCESS_DENIED;
    return Started::kFailed;
  }
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  // With inheritance off, no handle of ours reaches the launcher. Where none of our standard
  // handles is a console, the start-up record says so itself: left to Windows, it would copy our
  // handles' values into the launcher, where they name nothing, and Wine would hand the launcher's
  // Linux process the pipes behind them, keeping them open for as long as it runs. Where one is a
  // console (a run whose copy could not leave it), the launcher gets a console of its own: it
  // outlives ours, and Wine hands it no descriptor of ours then either, whatever the mix.
  const bool console = support::HasConsoleHandle();
  if (!console) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = INVALID_HANDLE_VALUE;
    startup.hStdError = INVALID_HANDLE_VALUE;
  }
  PROCESS_INFORMATION info;
  // A relative application name is taken from the current directory, never from the search path;
  // inheritance is off, so no handle of ours reaches the launcher. A process group of its own: a
  // Ctrl+C or Ctrl+Break on the caller's console, sent to the caller's group, never reaches it
  // (Wine gives it a Linux session of its own too, out of reach of the caller's terminal). A
  // failure that passes (no memory for now) is tried again within the bound.
  const DWORD flags = CREATE_NEW_PROCESS_GROUP | (console ? CREATE_NEW_CONSOLE : 0);
  const Deadline deadline(kLauncherEndWaitMs);
  while (!CreateProcessA(kLauncherExeName, nullptr, nullptr, nullptr, FALSE, flags, nullptr,
                         nullptr, &startup, &info)) {
    // The file is the one checked, held open: any other failure is CreateProcessA finding no
    // program it can run here in it (ERROR_BAD_EXE_FORMAT, ERROR_EXE_MACHINE_TYPE_MISMATCH, a
    // manifest it cannot act on, a scanner's refusal, ...).
    const DWORD failed = GetLastError();
    *error = static_cast<int>(failed);
    if (SeenAfter(failed) != Seen::kNotNow) return Started::kRefused;
    if (deadline.Passed()) return Started::kFailed;
    Sleep(10);
  }
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  return Started::kYes;
}
