/* The hooks of the Win32 fault injector, loaded into update.exe by win32_fault.exe before its first
 * instruction runs. They replace the main module's import address table entries for KERNEL32.dll
 * and msvcrt.dll, so that every call update.exe makes to them (its start-up's included) goes
 * through a hook of the same signature, which
 *   - appends the call's name to the trace (one line per call, written before the call, so that a
 *     run ended at a call still shows it), and for the calls that change files, a line after it
 *     starting with "=" with its arguments and result, for the crash-state checker;
 *   - fails the Nth occurrence of the call with a chosen error (GetLastError, or errno for the
 *     runtime's calls), ends the process as the call is entered, or first waits a while;
 *   - with WIN32_FAULT_WINDOWS set, refuses what real Windows refuses and Wine does not: a
 *     replacing move onto a read-only file, and a CREATE_ALWAYS or TRUNCATE_EXISTING open of a
 *     hidden or system file (both ERROR_ACCESS_DENIED);
 *   - with WIN32_FAULT_JOB_WITHOUT_BREAKAWAY set, answers as real Windows does in a job that kills
 *     on close and allows no breakaway (Wine lets every child break away, and shows no limits for
 *     a process's own job): CREATE_BREAKAWAY_FROM_JOB refused (ERROR_ACCESS_DENIED), and the job's
 *     limits read as JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE.
 * Settings come from the environment win32_fault.exe leaves for them:
 *   - WIN32_FAULT_TRACE: the trace file (a Windows path);
 *   - WIN32_FAULT_FAULTS: CALL:N:ACTION[,CALL:N:ACTION...], N from 1, or 0 for every occurrence;
 *     ACTION is error=CODE, kill, delay=MS, or serial=0 (GetFileInformationByHandle answers a
 *     volume serial number of 0, as Wine does at times), joined with '+' (delay=500+error=5);
 *   - WIN32_FAULT_WINDOWS and WIN32_FAULT_JOB_WITHOUT_BREAKAWAY, set: as above.
 * A call the table below does not know is left as it is and named "UNHOOKED NAME" in the trace. */
#include <windows.h>
/* after windows.h */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <tlhelp32.h>

#define KILLED_STATUS 137 /* as a process killed by SIGKILL reports natively */

typedef struct {
  char name[64];
  int when;
  int kill;
  DWORD delay_ms;
  int has_error;
  DWORD error;
  int zero_serial;
} Fault;

static Fault g_faults[64];
static int g_zero_serial; /* the call being made is to answer a volume serial number of 0 */
static int g_fault_count;
static int g_windows;
static int g_job_without_breakaway;
static HANDLE g_trace = INVALID_HANDLE_VALUE;

typedef struct {
  const char* name;
  int count;
} Counter;
static Counter g_counters[128];
static int g_counter_count;

static void TraceText(const char* text) {
  if (g_trace == INVALID_HANDLE_VALUE) return;
  DWORD written;
  WriteFile(g_trace, text, (DWORD)strlen(text), &written, NULL);
}

static void TraceLine(const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  _vsnprintf(line, sizeof line - 2, format, args);
  va_end(args);
  line[sizeof line - 2] = '\0';
  strcat(line, "\n");
  TraceText(line);
}

/* Counts the call, traces it, and applies what was asked of this occurrence. Returns 1 with the
 * error to report when the call is to fail. */
static int Enter(const char* name, DWORD* error) {
  /* Tracing must not change what the call that follows reports. */
  const DWORD last_error = GetLastError();
  const int last_errno = errno;
  int i;
  Counter* counter = NULL;
  for (i = 0; i < g_counter_count; ++i) {
    if (strcmp(g_counters[i].name, name) == 0) counter = &g_counters[i];
  }
  if (counter == NULL && g_counter_count < 128) {
    counter = &g_counters[g_counter_count++];
    counter->name = name;
    counter->count = 0;
  }
  const int occurrence = counter != NULL ? ++counter->count : 0;
  TraceLine("%s", name);
  SetLastError(last_error);
  errno = last_errno;
  for (i = 0; i < g_fault_count; ++i) {
    const Fault* f = &g_faults[i];
    if (strcmp(f->name, name) != 0 || (f->when != 0 && f->when != occurrence)) continue;
    if (f->delay_ms != 0) Sleep(f->delay_ms);
    if (f->zero_serial) g_zero_serial = 1;
    if (f->kill) TerminateProcess(GetCurrentProcess(), KILLED_STATUS);
    if (f->has_error) {
      *error = f->error;
      return 1;
    }
  }
  return 0;
}

/* A hook that fails the Win32 way: the result `failed`, the error in GetLastError. */
#define HOOK(ret, name, params, args, failed) \
  static ret WINAPI H_##name params {         \
    DWORD error;                              \
    if (Enter(#name, &error)) {               \
      SetLastError(error);                    \
      return failed;                          \
    }                                         \
    return name args;                         \
  }
/* A call that has no way to fail: it can only be ended at. */
#define HOOK_VOID(name, params, args)  \
  static void WINAPI H_##name params { \
    DWORD error;                       \
    Enter(#name, &error);              \
    name args;                         \
  }

HOOK(BOOL, CloseHandle, (HANDLE h), (h), FALSE)
HOOK(BOOL, CreatePipe, (PHANDLE r, PHANDLE w, LPSECURITY_ATTRIBUTES a, DWORD n), (r, w, a, n),
     FALSE)
HOOK(HANDLE, CreateMutexW, (LPSECURITY_ATTRIBUTES a, BOOL o, LPCWSTR n), (a, o, n), NULL)
HOOK(BOOL, CreateProcessA,
     (LPCSTR a, LPSTR c, LPSECURITY_ATTRIBUTES p, LPSECURITY_ATTRIBUTES t, BOOL i, DWORD f,
      LPVOID e, LPCSTR d, LPSTARTUPINFOA s, LPPROCESS_INFORMATION pi),
     (a, c, p, t, i, f, e, d, s, pi), FALSE)
HOOK(HANDLE, CreateToolhelp32Snapshot, (DWORD f, DWORD p), (f, p), INVALID_HANDLE_VALUE)
HOOK(HANDLE, CreateFileW,
     (LPCWSTR n, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD d, DWORD f, HANDLE m),
     (n, a, s, sa, d, f, m), INVALID_HANDLE_VALUE)
HOOK_VOID(DeleteProcThreadAttributeList, (LPPROC_THREAD_ATTRIBUTE_LIST l), (l))
HOOK(BOOL, DuplicateHandle, (HANDLE a, HANDLE b, HANDLE c, LPHANDLE d, DWORD e, BOOL f, DWORD g),
     (a, b, c, d, e, f, g), FALSE)
HOOK(LPWSTR, GetCommandLineW, (void), (), GetCommandLineW())
HOOK(BOOL, GetConsoleMode, (HANDLE h, LPDWORD m), (h, m), FALSE)
HOOK(HANDLE, GetCurrentProcess, (void), (), GetCurrentProcess())
HOOK(BOOL, GetExitCodeProcess, (HANDLE h, LPDWORD c), (h, c), FALSE)
HOOK(DWORD, GetFileAttributesA, (LPCSTR n), (n), INVALID_FILE_ATTRIBUTES)
HOOK(BOOL, FindClose, (HANDLE f), (f), FALSE)
HOOK(HANDLE, FindFirstFileW, (LPCWSTR n, LPWIN32_FIND_DATAW d), (n, d), INVALID_HANDLE_VALUE)
HOOK(BOOL, FindNextFileW, (HANDLE f, LPWIN32_FIND_DATAW d), (f, d), FALSE)
HOOK(BOOL, GetFileAttributesExA, (LPCSTR n, GET_FILEEX_INFO_LEVELS l, LPVOID i), (n, l, i), FALSE)
HOOK(BOOL, GetDiskFreeSpaceExA, (LPCSTR d, PULARGE_INTEGER a, PULARGE_INTEGER t, PULARGE_INTEGER f),
     (d, a, t, f), FALSE)
static BOOL WINAPI H_GetFileInformationByHandle(HANDLE h, LPBY_HANDLE_FILE_INFORMATION i) {
  DWORD error;
  g_zero_serial = 0;
  if (Enter("GetFileInformationByHandle", &error)) {
    SetLastError(error);
    return FALSE;
  }
  const int zero = g_zero_serial;
  const BOOL answered = GetFileInformationByHandle(h, i);
  if (answered && zero) i->dwVolumeSerialNumber = 0;
  return answered;
}
HOOK(DWORD, GetFinalPathNameByHandleW, (HANDLE h, LPWSTR p, DWORD n, DWORD f), (h, p, n, f), 0)
HOOK(DWORD, GetLastError, (void), (), GetLastError())
HOOK(DWORD, GetModuleFileNameW, (HMODULE m, LPWSTR n, DWORD s), (m, n, s), 0)
HOOK(HMODULE, GetModuleHandleA, (LPCSTR n), (n), NULL)
HOOK_VOID(GetNativeSystemInfo, (LPSYSTEM_INFO i), (i))
HOOK(FARPROC, GetProcAddress, (HMODULE m, LPCSTR n), (m, n), NULL)
HOOK(DWORD, GetShortPathNameA, (LPCSTR l, LPSTR s, DWORD n), (l, s, n), 0)
HOOK(HANDLE, GetStdHandle, (DWORD n), (n), INVALID_HANDLE_VALUE)
HOOK(DWORD, GetTickCount, (void), (), GetTickCount())
HOOK(BOOL, GetVolumeInformationByHandleW,
     (HANDLE h, LPWSTR v, DWORD vs, LPDWORD n, LPDWORD l, LPDWORD f, LPWSTR t, DWORD ts),
     (h, v, vs, n, l, f, t, ts), FALSE)
HOOK(BOOL, InitializeProcThreadAttributeList,
     (LPPROC_THREAD_ATTRIBUTE_LIST l, DWORD c, DWORD f, PSIZE_T s), (l, c, f, s), FALSE)
HOOK(BOOL, IsProcessInJob, (HANDLE p, HANDLE j, PBOOL r), (p, j, r), FALSE)
HOOK(HANDLE, OpenProcess, (DWORD a, BOOL i, DWORD p), (a, i, p), NULL)
HOOK(BOOL, Process32First, (HANDLE s, LPPROCESSENTRY32 e), (s, e), FALSE)
HOOK(BOOL, Process32Next, (HANDLE s, LPPROCESSENTRY32 e), (s, e), FALSE)
HOOK(BOOL, QueryFullProcessImageNameW, (HANDLE p, DWORD f, LPWSTR n, PDWORD s), (p, f, n, s), FALSE)
HOOK(BOOL, ReadFile, (HANDLE h, LPVOID b, DWORD n, LPDWORD r, LPOVERLAPPED o), (h, b, n, r, o),
     FALSE)
HOOK(BOOL, ReleaseMutex, (HANDLE m), (m), FALSE)
HOOK(BOOL, SetConsoleCtrlHandler, (PHANDLER_ROUTINE r, BOOL a), (r, a), FALSE)
HOOK(BOOL, SetFileAttributesA, (LPCSTR n, DWORD a), (n, a), FALSE)
HOOK_VOID(Sleep, (DWORD ms), (ms))
HOOK(BOOL, TerminateProcess, (HANDLE p, UINT c), (p, c), FALSE)
HOOK(BOOL, UpdateProcThreadAttribute,
     (LPPROC_THREAD_ATTRIBUTE_LIST l, DWORD f, DWORD_PTR a, PVOID v, SIZE_T s, PVOID p, PSIZE_T r),
     (l, f, a, v, s, p, r), FALSE)
HOOK(LPVOID, VirtualAlloc, (LPVOID a, SIZE_T s, DWORD t, DWORD p), (a, s, t, p), NULL)
HOOK(BOOL, VirtualFree, (LPVOID a, SIZE_T s, DWORD t), (a, s, t), FALSE)
HOOK(DWORD, WaitForSingleObject, (HANDLE h, DWORD ms), (h, ms), WAIT_FAILED)
HOOK(DWORD, WaitForMultipleObjects, (DWORD n, const HANDLE* h, BOOL all, DWORD ms), (n, h, all, ms),
     WAIT_FAILED)
HOOK(int, WideCharToMultiByte,
     (UINT cp, DWORD f, LPCWCH w, int wn, LPSTR m, int mn, LPCCH d, LPBOOL u),
     (cp, f, w, wn, m, mn, d, u), 0)
HOOK(BOOL, WriteFile, (HANDLE h, LPCVOID b, DWORD n, LPDWORD w, LPOVERLAPPED o), (h, b, n, w, o),
     FALSE)

/* The job calls, answering as in a job without breakaway where asked to. */
static BOOL WINAPI H_CreateProcessW(LPCWSTR a, LPWSTR c, LPSECURITY_ATTRIBUTES p,
                                    LPSECURITY_ATTRIBUTES t, BOOL i, DWORD f, LPVOID e, LPCWSTR d,
                                    LPSTARTUPINFOW s, LPPROCESS_INFORMATION pi) {
  DWORD error;
  if (Enter("CreateProcessW", &error)) {
    SetLastError(error);
    return FALSE;
  }
  if (g_job_without_breakaway && (f & CREATE_BREAKAWAY_FROM_JOB)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return CreateProcessW(a, c, p, t, i, f, e, d, s, pi);
}

static BOOL WINAPI H_QueryInformationJobObject(HANDLE j, JOBOBJECTINFOCLASS c, LPVOID info, DWORD l,
                                               LPDWORD r) {
  DWORD error;
  if (Enter("QueryInformationJobObject", &error)) {
    SetLastError(error);
    return FALSE;
  }
  const BOOL ok = QueryInformationJobObject(j, c, info, l, r);
  if (ok && g_job_without_breakaway && c == JobObjectExtendedLimitInformation) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION* limits = (JOBOBJECT_EXTENDED_LIMIT_INFORMATION*)info;
    limits->BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  }
  return ok;
}

/* The calls that change files, traced with what they did for the crash-state checker. */
static HANDLE WINAPI H_CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                   DWORD disposition, DWORD flags, HANDLE model) {
  DWORD error;
  if (Enter("CreateFileA", &error)) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  if (g_windows && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING)) {
    const DWORD attributes = GetFileAttributesA(name);
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & kept) & ~(flags & kept)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  }
  const DWORD existed = GetFileAttributesA(name);
  const HANDLE h = CreateFileA(name, access, share, sa, disposition, flags, model);
  const DWORD saved = GetLastError();
  TraceLine("=CreateFileA|%s|%lu|%lu|%p|%s", name, (unsigned long)access,
            (unsigned long)disposition, (void*)h,
            existed == INVALID_FILE_ATTRIBUTES ? "new" : "existing");
  SetLastError(saved);
  return h;
}

static BOOL WINAPI H_MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  DWORD error;
  if (Enter("MoveFileExA", &error)) {
    SetLastError(error);
    return FALSE;
  }
  if (g_windows && (flags & MOVEFILE_REPLACE_EXISTING)) {
    const DWORD attributes = GetFileAttributesA(to);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  const BOOL moved = MoveFileExA(from, to, flags);
  const DWORD saved = GetLastError();
  TraceLine("=MoveFileExA|%s|%s|%lu|%d", from, to, (unsigned long)flags, moved ? 1 : 0);
  SetLastError(saved);
  return moved;
}

/* A BOOL call of one argument, traced after it with that argument (as `format`) and its result. */
#define HOOK_NOTED(name, type, format, shown)                   \
  static BOOL WINAPI H_##name(type arg) {                       \
    DWORD error;                                                \
    if (Enter(#name, &error)) {                                 \
      SetLastError(error);                                      \
      return FALSE;                                             \
    }                                                           \
    const BOOL done = name(arg);                                \
    const DWORD saved = GetLastError();                         \
    TraceLine("=" #name "|" format "|%d", shown, done ? 1 : 0); \
    SetLastError(saved);                                        \
    return done;                                                \
  }

HOOK_NOTED(DeleteFileA, LPCSTR, "%s", arg)
HOOK_NOTED(FlushFileBuffers, HANDLE, "%p", (void*)arg)
HOOK_NOTED(SetEndOfFile, HANDLE, "%p", (void*)arg)

/* The runtime's calls fail the C way: errno. */
static int Failed(const char* name) {
  DWORD error;
  if (!Enter(name, &error)) return 0;
  errno = (int)error;
  return 1;
}

static int __cdecl H_printf(const char* format, ...) {
  if (Failed("printf")) return -1;
  va_list args;
  va_start(args, format);
  const int n = vprintf(format, args);
  va_end(args);
  return n;
}
static int __cdecl H_fflush(FILE* f) { return Failed("fflush") ? EOF : fflush(f); }
static void* __cdecl H_malloc(size_t n) { return Failed("malloc") ? NULL : malloc(n); }
static void* __cdecl H_calloc(size_t n, size_t s) { return Failed("calloc") ? NULL : calloc(n, s); }
static void* __cdecl H_realloc(void* p, size_t n) {
  return Failed("realloc") ? NULL : realloc(p, n);
}
static void __cdecl H_free(void* p) {
  Failed("free");
  free(p);
}
static void __cdecl H_exit(int status) {
  Failed("exit");
  exit(status);
}
static void* __cdecl H_memmove(void* d, const void* s, size_t n) {
  Failed("memmove");
  return memmove(d, s, n);
}
static int __cdecl H_strcmp(const char* a, const char* b) {
  Failed("strcmp");
  return strcmp(a, b);
}
static int __cdecl H_memcmp(const void* a, const void* b, size_t n) {
  Failed("memcmp");
  return memcmp(a, b, n);
}
static char* __cdecl H_strcpy(char* d, const char* s) {
  Failed("strcpy");
  return strcpy(d, s);
}
static size_t __cdecl H_strlen(const char* s) {
  Failed("strlen");
  return strlen(s);
}

typedef struct {
  const char* name;
  void* hook;
} Hook;

#define ENTRY(name) \
  { #name, (void*)H_##name }
static const Hook kHooks[] = {
    ENTRY(CloseHandle),
    ENTRY(CreatePipe),
    ENTRY(CreateFileA),
    ENTRY(CreateFileW),
    ENTRY(CreateMutexW),
    ENTRY(CreateProcessA),
    ENTRY(CreateProcessW),
    ENTRY(CreateToolhelp32Snapshot),
    ENTRY(DeleteFileA),
    ENTRY(DeleteProcThreadAttributeList),
    ENTRY(DuplicateHandle),
    ENTRY(FindClose),
    ENTRY(FindFirstFileW),
    ENTRY(FindNextFileW),
    ENTRY(FlushFileBuffers),
    ENTRY(GetCommandLineW),
    ENTRY(GetConsoleMode),
    ENTRY(GetCurrentProcess),
    ENTRY(GetExitCodeProcess),
    ENTRY(GetFileAttributesA),
    ENTRY(GetDiskFreeSpaceExA),
    ENTRY(GetFileAttributesExA),
    ENTRY(GetFileInformationByHandle),
    ENTRY(GetFinalPathNameByHandleW),
    ENTRY(GetLastError),
    ENTRY(GetModuleFileNameW),
    ENTRY(GetModuleHandleA),
    ENTRY(GetNativeSystemInfo),
    ENTRY(GetProcAddress),
    ENTRY(GetShortPathNameA),
    ENTRY(GetStdHandle),
    ENTRY(GetTickCount),
    ENTRY(GetVolumeInformationByHandleW),
    ENTRY(InitializeProcThreadAttributeList),
    ENTRY(IsProcessInJob),
    ENTRY(MoveFileExA),
    ENTRY(OpenProcess),
    ENTRY(Process32First),
    ENTRY(Process32Next),
    ENTRY(QueryFullProcessImageNameW),
    ENTRY(QueryInformationJobObject),
    ENTRY(ReadFile),
    ENTRY(ReleaseMutex),
    ENTRY(SetConsoleCtrlHandler),
    ENTRY(SetEndOfFile),
    ENTRY(SetFileAttributesA),
    ENTRY(Sleep),
    ENTRY(TerminateProcess),
    ENTRY(UpdateProcThreadAttribute),
    ENTRY(VirtualAlloc),
    ENTRY(VirtualFree),
    ENTRY(WaitForSingleObject),
    ENTRY(WaitForMultipleObjects),
    ENTRY(WideCharToMultiByte),
    ENTRY(WriteFile),
    ENTRY(printf),
    ENTRY(fflush),
    ENTRY(malloc),
    ENTRY(calloc),
    ENTRY(realloc),
    ENTRY(free),
    ENTRY(exit),
    ENTRY(memmove),
    ENTRY(strcmp),
    ENTRY(memcmp),
    ENTRY(strcpy),
    ENTRY(strlen),
};

static void ReadFaults(void) {
  char setting[4096];
  const DWORD n = GetEnvironmentVariableA("WIN32_FAULT_FAULTS", setting, sizeof setting);
  if (n == 0 || n >= sizeof setting) return;
  char* next = NULL;
  for (char* item = strtok_s(setting, ",", &next); item != NULL && g_fault_count < 64;
       item = strtok_s(NULL, ",", &next)) {
    Fault* f = &g_faults[g_fault_count];
    memset(f, 0, sizeof *f);
    char* first = strchr(item, ':');
    char* second = first != NULL ? strchr(first + 1, ':') : NULL;
    if (second == NULL) continue;
    *first = '\0';
    *second = '\0';
    strncpy(f->name, item, sizeof f->name - 1);
    f->when = atoi(first + 1);
    char* rest = NULL;
    for (char* action = strtok_s(second + 1, "+", &rest); action != NULL;
         action = strtok_s(NULL, "+", &rest)) {
      if (strcmp(action, "kill") == 0) f->kill = 1;
      if (strncmp(action, "delay=", 6) == 0) f->delay_ms = (DWORD)atoi(action + 6);
      if (strcmp(action, "serial=0") == 0) f->zero_serial = 1;
      if (strncmp(action, "error=", 6) == 0) {
        f->has_error = 1;
        f->error = (DWORD)atoi(action + 6);
      }
    }
    ++g_fault_count;
  }
}

static void PatchImports(void) {
  BYTE* base = (BYTE*)GetModuleHandleA(NULL);
  const IMAGE_NT_HEADERS* nt =
      (const IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY* dir = &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  const IMAGE_IMPORT_DESCRIPTOR* d = (const IMAGE_IMPORT_DESCRIPTOR*)(base + dir->VirtualAddress);
  for (; d->Name != 0; ++d) {
    const char* dll = (const char*)(base + d->Name);
    if (_stricmp(dll, "KERNEL32.dll") != 0 && _stricmp(dll, "msvcrt.dll") != 0) continue;
    const IMAGE_THUNK_DATA* names = (const IMAGE_THUNK_DATA*)(base + d->OriginalFirstThunk);
    IMAGE_THUNK_DATA* slots = (IMAGE_THUNK_DATA*)(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const char* name =
          (const char*)((IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData))->Name;
      void* hook = NULL;
      size_t i;
      for (i = 0; i < sizeof kHooks / sizeof kHooks[0]; ++i) {
        if (strcmp(kHooks[i].name, name) == 0) hook = kHooks[i].hook;
      }
      if (hook == NULL) {
        TraceLine("UNHOOKED %s", name);
        continue;
      }
      DWORD old;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &old);
      slots->u1.Function = (DWORD_PTR)hook;
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old, &old);
    }
  }
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  char path[MAX_PATH];
  const DWORD n = GetEnvironmentVariableA("WIN32_FAULT_TRACE", path, sizeof path);
  if (n != 0 && n < sizeof path) {
    g_trace = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                          OPEN_ALWAYS, 0, NULL);
  }
  g_windows = GetEnvironmentVariableA("WIN32_FAULT_WINDOWS", path, sizeof path) != 0;
  g_job_without_breakaway =
      GetEnvironmentVariableA("WIN32_FAULT_JOB_WITHOUT_BREAKAWAY", path, sizeof path) != 0;
  ReadFaults();
  PatchImports();
  return TRUE;
}
