/* The floor of an update run on Windows: only the calls no updater can do without. One look at
 * the process's job, the current directory's identity, the names the launcher goes by (its short
 * name, whether it is a link) and one Toolhelp walk, the staged build's
 * headers read (DOS header, NT headers, section table) and its identity asked again before the
 * moves, the volume's free space asked, two MoveFileExA, one create (asked for its links), the
 * standard handles looked at, one CreateProcessA, and the two result lines. No checks: a yardstick,
 * not an updater. */
#include <windows.h>
/* after windows.h */
#include <stdio.h>
#include <string.h>
#include <tlhelp32.h>

static const char kName[] = "Korvanix Launcher 2.0.exe";

int main(void) {
  BOOL in_job;
  IsProcessInJob(GetCurrentProcess(), NULL, &in_job);
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE here = CreateFileW(L".", FILE_READ_ATTRIBUTES, 7, NULL, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, NULL);
  GetFileInformationByHandle(here, &info);
  CloseHandle(here);
  char short_name[MAX_PATH];
  GetShortPathNameA(kName, short_name, MAX_PATH);
  GetFileAttributesA(kName);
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
  GetFileInformationByHandle(staged, &info);
  CloseHandle(staged);
  staged = CreateFileA("Launcher.bin", FILE_READ_ATTRIBUTES, 7, NULL, OPEN_EXISTING, 0, NULL);
  GetFileInformationByHandle(staged, &info);
  CloseHandle(staged);
  ULARGE_INTEGER available, total;
  GetDiskFreeSpaceExA(".", &available, &total, NULL);
  printf("%d\n",
         MoveFileExA(kName, "Launcher.bk", MOVEFILE_COPY_ALLOWED | MOVEFILE_REPLACE_EXISTING) ? 0
                                                                                              : -1);
  printf("%d\n", MoveFileExA("Launcher.bin", kName, MOVEFILE_COPY_ALLOWED) ? 0 : -1);
  fflush(stdout);
  HANDLE done = CreateFileA("done", GENERIC_WRITE, 0, NULL, OPEN_ALWAYS, 0, NULL);
  GetFileInformationByHandle(done, &info);
  CloseHandle(done);
  STARTUPINFOA si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  DWORD mode;
  const DWORD kStd[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) GetConsoleMode(GetStdHandle(kStd[i]), &mode);
  PROCESS_INFORMATION pi;
  if (!CreateProcessA(kName, NULL, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return 0;
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return 1;
}
