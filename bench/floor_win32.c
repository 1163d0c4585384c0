/* The floor of an update run on Windows: only the calls no updater can do without. One Toolhelp
 * walk, two MoveFileExA, one create, one CreateProcessA, and the two result lines. No checks: a
 * yardstick, not an updater. */
#include <windows.h>
/* after windows.h */
#include <stdio.h>
#include <string.h>
#include <tlhelp32.h>

static const char kName[] = "Korvanix Launcher 2.0.exe";

int main(void) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 e;
  e.dwSize = sizeof e;
  for (BOOL more = Process32First(snap, &e); more; more = Process32Next(snap, &e)) {
    if (strcmp(e.szExeFile, kName) == 0) break;
  }
  CloseHandle(snap);
  printf("%d\n",
         MoveFileExA(kName, "Launcher.bk", MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING) ? 0
                                                                                              : -1);
  printf("%d\n", MoveFileExA("Launcher.bin", kName, MOVEFILE_COPY_ALLOWED) ? 0 : -1);
  fflush(stdout);
  CloseHandle(CreateFileA("done", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
  STARTUPINFOA si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi;
  if (!CreateProcessA(kName, NULL, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return 0;
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return 1;
}
