/* The floor of an update run on Windows: only the calls no updater can do without. One look at
 * the process's job, one Toolhelp walk, the staged build's headers read (DOS header, NT headers,
 * section table), two MoveFileExA, one create (asked for its links), one CreateProcessA, and the
 * two result lines. No checks: a yardstick, not an updater. */
#include <windows.h>
/* after windows.h */
#include <stdio.h>
#include <string.h>
#include <tlhelp32.h>

static const char kName[] = "Korvanix Launcher 2.0.exe";

int main(void) {
  BOOL in_job;
  IsProcessInJob(GetCurrentProcess(), NULL, &in_job);
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 e;
  e.dwSize = sizeof e;
  for (BOOL more = Process32First(snap, &e); more; more = Process32Next(snap, &e)) {
    if (strcmp(e.szExeFile, kName) == 0) break;
  }
  CloseHandle(snap);
  HANDLE staged =
      CreateFileA("Launcher.bin", GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
  LARGE_INTEGER size;
  GetFileSizeEx(staged, &size);
  static unsigned char head[4096];
  DWORD got;
  ReadFile(staged, head, 64, &got, NULL);
  ReadFile(staged, head, 26, &got, NULL);
  ReadFile(staged, head, 40 * 8, &got, NULL);
  CloseHandle(staged);
  printf("%d\n",
         MoveFileExA(kName, "Launcher.bk", MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING) ? 0
                                                                                              : -1);
  printf("%d\n", MoveFileExA("Launcher.bin", kName, MOVEFILE_COPY_ALLOWED) ? 0 : -1);
  fflush(stdout);
  HANDLE done = CreateFileA("done", GENERIC_WRITE, 0, NULL, OPEN_ALWAYS, 0, NULL);
  BY_HANDLE_FILE_INFORMATION info;
  GetFileInformationByHandle(done, &info);
  CloseHandle(done);
  STARTUPINFOA si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  if (!CreateProcessA(kName, NULL, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return 0;
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return 1;
}
