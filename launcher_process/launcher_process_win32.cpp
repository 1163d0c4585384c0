// Launcher process services on Windows: a Toolhelp process snapshot, OpenProcess and
// TerminateProcess, CreateProcessA.
#include <string.h>
#include <windows.h>
// windows.h before tlhelp32.h, which relies on its types.
#include <tlhelp32.h>

#include "common/names.h"
#include "common/support_win32.h"
#include "launcher_process.h"

namespace {

using Handle = support::ScopedHandle;

using support::kPathChars;

// The name at the end of `path` (`length` characters): where it starts, 0 when there is no
// directory before it.
DWORD NameOffset(const wchar_t* path, DWORD length) {
  while (length > 0 && path[length - 1] != L'\\') --length;
  return length;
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
// directory's identity too. `path` has room for kPathChars.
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
  path[base - 1] = 0;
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

// Compares two ANSI names as Windows compares file names, letter case aside; bytes beyond ASCII
// must be equal.
bool SameName(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// True when a process of image name `name` may be this install's launcher: the only test most
// processes cost.
bool IsLauncherName(const InstallLauncher& l, const char* name) {
  for (int i = 0; i < l.name_count; ++i) {
    if (SameName(name, l.names[i])) return true;
  }
  return false;
}

// True when the process `pid` runs from this install: the directory of its image, as
// QueryFullProcessImageNameW gives it into `image` (kPathChars long), is this directory or the
// launcher's link target's, whatever the spellings. A launcher of another install has the
// launcher's name too, and so has a hard link of ours elsewhere; ending it would stop someone
// else's launcher. A process whose image cannot be located is not ours.
bool RunsFromInstall(DWORD pid, const InstallLauncher& l, wchar_t* image) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  DWORD length = kPathChars;
  if (!process.valid() || !QueryFullProcessImageNameW(process.get(), 0, image, &length)) {
    return false;
  }
  length = NameOffset(image, length);
  if (length == 0) return false;
  // "C:\" keeps its backslash: "C:" alone is the drive's current directory.
  image[length >= 2 && image[length - 2] == L':' ? length : length - 1] = 0;
  FileId dir;
  return support::Identify(image, &dir) && (dir == l.here || (l.has_target && dir == l.target_dir));
}

// How many processes are ended at once: what one wait can cover. A launcher of more is ended
// batch by batch.
constexpr DWORD kBatch = MAXIMUM_WAIT_OBJECTS;

// Puts the ids of this install's launcher processes in `pids`, in snapshot order, at most `room`
// of them (0 when the snapshot fails): a fresh snapshot each time, as the launcher seen a moment
// ago may have gone. `image` has room for kPathChars.
DWORD FindLaunchers(const InstallLauncher& l, wchar_t* image, DWORD* pids, DWORD room) {
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return 0;
  DWORD found = 0;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot.get(), &entry); more && found < room;
       more = Process32Next(snapshot.get(), &entry)) {
    if (IsLauncherName(l, entry.szExeFile) && RunsFromInstall(entry.th32ProcessID, l, image)) {
      pids[found++] = entry.th32ProcessID;
    }
  }
  return found;
}

// TerminateProcess returns before the process has ended, and until then its executable is in use
// and a launcher that checks at its start for a running instance finds the old one: the run waits
// for the end, at most kLauncherEndWaitMs.
constexpr DWORD kEndWaitMs = kLauncherEndWaitMs;

// The processes of one batch, open, closed when it goes.
struct Batch {
  HANDLE handles[kBatch];
  DWORD count = 0;
  bool can_wait = true;
  Batch() = default;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() {
    for (DWORD i = 0; i < count; ++i) CloseHandle(handles[i]);
  }
};

// Ends the processes `pids` names, all or none: when one cannot be opened to be ended, none is and
// the result is false. Then waits for their end until `begin` (a tick count) is kEndWaitMs behind.
// *`waited` false when one could be opened without the right to wait.
bool EndBatch(const DWORD* pids, DWORD count, DWORD begin, bool* waited) {
  Batch batch;
  for (DWORD i = 0; i < count; ++i) {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pids[i]);
    if (h == nullptr) {
      // Without the right to wait, the run goes on without waiting.
      h = OpenProcess(PROCESS_TERMINATE, FALSE, pids[i]);
      batch.can_wait = false;
    }
    if (h == nullptr) return false;
    batch.handles[batch.count++] = h;
  }
  for (DWORD i = 0; i < batch.count; ++i) {
    // A process that has just ended by itself refuses the request, and is no refusal.
    if (TerminateProcess(batch.handles[i], 0) == 0 &&
        !(batch.can_wait && WaitForSingleObject(batch.handles[i], 0) == WAIT_OBJECT_0)) {
      return false;
    }
  }
  *waited = batch.can_wait;
  const DWORD spent = GetTickCount() - begin;
  if (batch.can_wait && spent < kEndWaitMs) {
    WaitForMultipleObjects(batch.count, batch.handles, TRUE, kEndWaitMs - spent);
  }
  return true;
}

// True when this install's launcher is running: with `end`, every process of it is ended first.
bool EndLaunchers(bool end) {
  InstallLauncher install;
  // The image path and the link target's, at their longest, are too big for the stack.
  auto* image = static_cast<wchar_t*>(
      VirtualAlloc(nullptr, kPathChars * sizeof(wchar_t), MEM_COMMIT, PAGE_READWRITE));
  if (image == nullptr) return false;
  bool result = false;
  if (LookAtInstall(&install, image)) {
    const DWORD begin = GetTickCount();
    DWORD pids[kBatch];
    // Every process of the launcher, a bundle that runs itself again as its app or helpers from
    // its own executable included: a process of the old build left running would keep the new
    // one from being the only launcher. Each snapshot ends what it found; one that finds none ends
    // the work. A process started meanwhile (the launcher's own child) is in the next one.
    for (;;) {
      const DWORD count = FindLaunchers(install, image, pids, end ? kBatch : 1);
      if (count == 0 || !end) {
        result = result || count != 0;
        break;
      }
      bool waited = false;
      if (!EndBatch(pids, count, begin, &waited)) {
        result = false;
        break;
      }
      result = true;
      // Past the bound, or with no means to wait, the run goes on without the end.
      if (!waited || GetTickCount() - begin >= kEndWaitMs) break;
    }
  }
  VirtualFree(image, 0, MEM_RELEASE);
  return result;
}

}  // namespace

bool IsLauncherRunning() { return EndLaunchers(false); }

bool TerminateLauncher() { return EndLaunchers(true); }

bool StartLauncher(int* error) {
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
  // inheritance is off, so no handle of ours reaches the launcher.
  if (!CreateProcessA(kLauncherExeName, nullptr, nullptr, nullptr, FALSE,
                      console ? CREATE_NEW_CONSOLE : 0, nullptr, nullptr, &startup, &info)) {
    *error = static_cast<int>(GetLastError());
    return false;
  }
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  return true;
}
