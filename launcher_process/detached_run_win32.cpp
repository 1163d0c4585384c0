// Leaving the caller on Windows: a copy of this program started outside the launcher's job and off
// its console, and the check of a job that could not be left.
#include <windows.h>

#include "common/support_win32.h"
#include "detached_run.h"

namespace {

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

using support::IsConsole;
using support::kPathChars;
using Handle = support::ScopedHandle;

constexpr DWORD kStd[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};

// Copies what the copy writes to `from` to our standard output until the copy closes it. A
// write that fails (the console gone) loses the rest of the lines, and nothing else: the copy
// runs on.
void Relay(HANDLE from) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  char buf[512];
  DWORD got, put;
  while (ReadFile(from, buf, sizeof buf, &got, nullptr) && got > 0) {
    WriteFile(out, buf, got, &put, nullptr);
  }
}

// Starts this program again, with the mark, and waits for it: outside the job with `breakaway`
// (CREATE_BREAKAWAY_FROM_JOB; under SILENT_BREAKAWAY_OK every child is outside anyway), and with
// `detach` in a process group of its own with no console (DETACHED_PROCESS, which Wine makes a
// session of its own), its console handles replaced by a pipe whose lines this process relays.
// The copy gets our other standard handles and no other handle. False when it could not be
// started: the job refuses breakaway (ERROR_ACCESS_DENIED), or a call failed; the run then goes
// on here.
bool StartCopy(bool breakaway, bool detach, wchar_t* path, wchar_t* command, int* status) {
  const DWORD length = GetModuleFileNameW(nullptr, path, kPathChars);
  if (length == 0 || length >= kPathChars) return false;
  DWORD at = 0;
  command[at++] = L'"';
  for (DWORD i = 0; i < length; ++i) command[at++] = path[i];
  command[at++] = L'"';
  for (const wchar_t* c = kCopyMark; *c != 0; ++c) command[at++] = *c;
  command[at] = 0;

  // Only inheritable handles can be handed down, and only those on the list are: inheritable
  // duplicates of the standard handles, or the relay pipe's write end for a console one.
  const HANDLE self = GetCurrentProcess();
  Handle relay_read, relay_write;
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  if (detach && !CreatePipe(relay_read.out(), relay_write.out(), &inheritable, 0)) return false;
  Handle std[3];
  HANDLE listed[3], given[3] = {nullptr, nullptr, nullptr};
  DWORD count = 0;
  for (int i = 0; i < 3; ++i) {
    const HANDLE h = GetStdHandle(kStd[i]);
    if (detach && IsConsole(h)) {
      given[i] = i == 1 ? relay_write.get() : nullptr;
    } else if (h != nullptr && h != INVALID_HANDLE_VALUE &&
               DuplicateHandle(self, h, self, std[i].out(), 0, TRUE, DUPLICATE_SAME_ACCESS)) {
      given[i] = std[i].get();
    }
    if (given[i] != nullptr) listed[count++] = given[i];
  }
  alignas(8) unsigned char list_space[256];
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_space);
  SIZE_T list_size = sizeof list_space;
  if (count != 0) {
    if (!InitializeProcThreadAttributeList(list, 1, 0, &list_size)) return false;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, listed,
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list);
      return false;
    }
  }
  STARTUPINFOEXW startup = {};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = given[0] != nullptr ? given[0] : INVALID_HANDLE_VALUE;
  startup.StartupInfo.hStdOutput = given[1] != nullptr ? given[1] : INVALID_HANDLE_VALUE;
  startup.StartupInfo.hStdError = given[2] != nullptr ? given[2] : INVALID_HANDLE_VALUE;
  startup.lpAttributeList = count != 0 ? list : nullptr;
  const DWORD flags = (breakaway ? CREATE_BREAKAWAY_FROM_JOB : 0) |
                      (detach ? DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP : 0) |
                      (count != 0 ? EXTENDED_STARTUPINFO_PRESENT : 0);
  PROCESS_INFORMATION info;
  // With no standard handle (a window program's child) there is nothing to hand down.
  const BOOL started = CreateProcessW(path, command, nullptr, nullptr, count != 0 ? TRUE : FALSE,
                                      flags, nullptr, nullptr, &startup.StartupInfo, &info);
  if (count != 0) DeleteProcThreadAttributeList(list);
  if (!started) return false;
  Handle process(info.hProcess);
  CloseHandle(info.hThread);
  // Our write end closed, the relay ends when the copy's does.
  relay_write.reset();
  if (detach) Relay(relay_read.get());
  DWORD code = 0;
  const bool waited = WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0 &&
                      GetExitCodeProcess(process.get(), &code);
  // The copy ran: its status is the run's, or 0 (nothing known to have started) where it is lost.
  *status = waited ? static_cast<int>(code) : 0;
  return true;
}

// The module's path and the copy's command line, at their longest, are too big for the stack.
bool RunCopy(bool breakaway, bool detach, int* status) {
  constexpr SIZE_T kBytes = (2 * kPathChars + 64) * sizeof(wchar_t);
  auto* space = static_cast<wchar_t*>(VirtualAlloc(nullptr, kBytes, MEM_COMMIT, PAGE_READWRITE));
  if (space == nullptr) return false;
  const bool ran = StartCopy(breakaway, detach, space, space + kPathChars, status);
  VirtualFree(space, 0, MEM_RELEASE);
  return ran;
}

}  // namespace

bool RunInDetachedCopy(int* status) {
  if (IsDetachedCopy()) return false;
  // Node's and other launchers put their children in a job that kills everything in it once the
  // launcher's handle to it closes, that is, when the run terminates the launcher. And a run on
  // the launcher's console ends with it: a closed console window sends every process on it
  // CTRL_CLOSE_EVENT and ends it 5 seconds later, and under Wine the terminal of a launcher that
  // was its session leader hangs up its foreground group, this run included, once the run ends
  // the launcher. Outside a job and without a console, these calls are all it costs.
  const bool job = InJob();
  const bool console = support::HasConsoleHandle();
  if (!job && !console) return false;
  return RunCopy(job, console, status);
}

bool RunOutlivesLauncher() {
  if (!InJob()) return true;
  // Still in a job and not the copy: the job refused breakaway (or the copy could not start).
  // Ending the launcher could end the run with it, and the job's limits cannot tell: Wine answers
  // the query from inside a job with no limits at all, kill-on-close included.
  if (!IsDetachedCopy()) return false;
  // The copy, put back in a job: where its limits show no kill-on-close, or cannot be read, the
  // run goes on as before.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits,
                                 nullptr)) {
    return true;
  }
  return (limits.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) == 0;
}
