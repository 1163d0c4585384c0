/* The Win32 fault injector: runs a program with win32_fault.dll loaded into it before its first
 * instruction, so that its calls to KERNEL32.dll and msvcrt.dll are traced and faulted (see
 * win32_fault_hooks.c); the program's bytes stay as they are.
 *   win32_fault.exe [--trace=FILE] [--fault=CALL:N:ACTION]... [--windows]
 *                   [--job | --job-without-breakaway] -- PROGRAM
 * The program gets this process's standard handles and current directory; its exit status is
 * this process's. 120 when the program could not be started or the DLL not loaded into it. With
 * --job it runs in a job as Node puts its children in: killed when the job's only handle, this
 * process's, closes; breakaway allowed. With --job-without-breakaway, in such a job that allows no
 * breakaway, which the hooks make the program see as real Windows would show it.
 * Without "-- PROGRAM", the program is WIN32_FAULT_PROGRAM's and the faults WIN32_FAULT_FAULTS's,
 * so that the injector can stand under the name of a program a caller starts without arguments
 * (the launcher libraries' tests put it under the updater's name, win32_fault.dll beside it). */
#include <windows.h>
/* after windows.h */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Fail(const char* what) {
  fprintf(stderr, "win32_fault: %s failed (%lu)\n", what, (unsigned long)GetLastError());
  return 120;
}

int main(int argc, char** argv) {
  char faults[4096] = "";
  const char* program = NULL;
  int job = 0;
  int i;
  for (i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "--trace=", 8) == 0) {
      SetEnvironmentVariableA("WIN32_FAULT_TRACE", argv[i] + 8);
    } else if (strncmp(argv[i], "--fault=", 8) == 0) {
      if (faults[0] != '\0') strncat(faults, ",", sizeof faults - strlen(faults) - 1);
      strncat(faults, argv[i] + 8, sizeof faults - strlen(faults) - 1);
    } else if (strcmp(argv[i], "--job") == 0) {
      job = 1;
    } else if (strcmp(argv[i], "--job-without-breakaway") == 0) {
      job = 2;
      SetEnvironmentVariableA("WIN32_FAULT_JOB_WITHOUT_BREAKAWAY", "1");
    } else if (strcmp(argv[i], "--windows") == 0) {
      SetEnvironmentVariableA("WIN32_FAULT_WINDOWS", "1");
    } else if (strcmp(argv[i], "--") == 0 && i + 1 < argc) {
      program = argv[i + 1];
      break;
    }
  }
  if (program == NULL && argc == 1) program = getenv("WIN32_FAULT_PROGRAM");
  if (program == NULL) {
    fprintf(stderr, "usage: win32_fault [--trace=FILE] [--fault=CALL:N:ACTION]... -- PROGRAM\n");
    return 2;
  }
  if (faults[0] != '\0') SetEnvironmentVariableA("WIN32_FAULT_FAULTS", faults);

  char dll[MAX_PATH];
  const DWORD length = GetModuleFileNameA(NULL, dll, sizeof dll);
  char* slash = strrchr(dll, '\\');
  if (length == 0 || slash == NULL || slash - dll + 20 >= (int)sizeof dll) return Fail("path");
  strcpy(slash + 1, "win32_fault.dll");

  char command[MAX_PATH + 3];
  snprintf(command, sizeof command, "\"%s\"", program);
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info;
  if (!CreateProcessA(program, command, NULL, NULL, TRUE, CREATE_SUSPENDED, NULL, NULL, &startup,
                      &info)) {
    return Fail("CreateProcess");
  }
  if (job) {
    HANDLE node_job = CreateJobObjectA(NULL, NULL);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
        (job == 1 ? JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK : 0);
    if (node_job == NULL ||
        !SetInformationJobObject(node_job, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits) ||
        !AssignProcessToJobObject(node_job, info.hProcess)) {
      TerminateProcess(info.hProcess, 120);
      return Fail("the job");
    }
    /* Its handle stays open to this process's end. */
  }
  /* LoadLibraryA is at the same address in every process of the prefix. */
  const SIZE_T size = strlen(dll) + 1;
  void* remote = VirtualAllocEx(info.hProcess, NULL, size, MEM_COMMIT, PAGE_READWRITE);
  if (remote == NULL || !WriteProcessMemory(info.hProcess, remote, dll, size, NULL)) {
    TerminateProcess(info.hProcess, 120);
    return Fail("writing the DLL's path");
  }
  LPTHREAD_START_ROUTINE load = (LPTHREAD_START_ROUTINE)(void (*)(void))GetProcAddress(
      GetModuleHandleA("kernel32.dll"), "LoadLibraryA");
  HANDLE thread = CreateRemoteThread(info.hProcess, NULL, 0, load, remote, 0, NULL);
  DWORD module = 0;
  if (thread == NULL || WaitForSingleObject(thread, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeThread(thread, &module) || module == 0) {
    TerminateProcess(info.hProcess, 120);
    return Fail("loading the DLL");
  }
  CloseHandle(thread);
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD status = 120;
  GetExitCodeProcess(info.hProcess, &status);
  CloseHandle(info.hProcess);
  return (int)status;
}
