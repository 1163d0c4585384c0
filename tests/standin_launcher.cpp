// A stand-in for the launcher, built by the tests for both platforms.
//
//   (no arguments)   what the updater does: append one line to "launcher.log" in the current
//                    directory telling which build ran, how many arguments it got, which
//                    descriptors it received and in what state its signals came, then exit 0. When
//                    "hold" exists in the current directory, first wait (up to 20 s) for a file
//                    "go", so a test can show the launcher outlives the updater. When "check-lock"
//                    exists, first take the update lock with a wait, as a launcher that checks it
//                    at its start should, and write "taken" (or "failed") to "lock.log".
//   --linger         stay running (up to 120 s, then exit 3) as a launcher to be found and ended.
//   --exit-after MS  stay running MS milliseconds, then exit 0 by itself.
//   --hold FILE      stay running like --linger, holding FILE open; on Windows without sharing
//                    delete access, so that FILE cannot be moved meanwhile.
//   --lock [DIR]     stay running like --linger, holding the update lock of DIR (the current
//                    directory without it), as an integrator's launcher would take it: flock on the
//                    directory, or the named mutex derived from its file id on Windows. Ending the
//                    process releases it.
//   --start HOW UPDATER OUT
//                    start UPDATER in the current directory, its output to the file OUT, the way
//                    some launcher does (HOW), then stay running like --linger, to be ended by it:
//                      job        (Windows) in a job that kills what is in it once its only handle,
//                                 this process's, closes; breakaway allowed, as Node's is
//                      pdeathsig  (Linux) with a parent-death signal, SIGKILL
//                      lock       (Linux) holding the update lock on a descriptor it inherits
//                      signals    (Linux) with SIGUSR1 and SIGALRM blocked, and SIGUSR1, SIGALRM,
//                                 SIGXFSZ and SIGCHLD ignored
//   --in-job CMD...  (Windows) run CMD in such a job, wait for it and exit with its status.
// The lingering modes first append a line to "linger.log", so a test knows the process is up.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
static void SleepMs(unsigned ms) { Sleep(ms); }
static void HoldOpen(const char* name) {
  // Never closed: the handle lives as long as the process does.
  CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}
static bool Exists(const char* name) { return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES; }
// The mutex of the directory `dir`: named after its volume serial number and file index.
static HANDLE UpdateMutex(const char* dir) {
  const HANDLE h = CreateFileA(dir, FILE_READ_ATTRIBUTES, 7, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) exit(4);
  CloseHandle(h);
  wchar_t name[80];
  swprintf(name, 80, L"Global\\Korvanix Launcher 2.0 update %08lx-%08lx%08lx",
           info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow);
  return CreateMutexW(nullptr, FALSE, name);
}
// Never released or closed: the process holds it to its end.
static void TakeUpdateLock(const char* dir) { WaitForSingleObject(UpdateMutex(dir), INFINITE); }
static bool TakeUpdateLockAtStart() {
  const DWORD wait = WaitForSingleObject(UpdateMutex("."), 20000);
  return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}
// A job like Node's: the process is put in it before it runs, and only we hold the job's handle.
static HANDLE StartInJob(char* command, HANDLE out) {
  const HANDLE job = CreateJobObjectA(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                            JOB_OBJECT_LIMIT_BREAKAWAY_OK |
                                            JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  if (out != nullptr) {
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
  }
  PROCESS_INFORMATION info;
  if (!CreateProcessA(nullptr, command, nullptr, nullptr, out != nullptr, CREATE_SUSPENDED, nullptr,
                      nullptr, &startup, &info)) {
    exit(5);
  }
  AssignProcessToJobObject(job, info.hProcess);
  ResumeThread(info.hThread);
  CloseHandle(info.hThread);
  return info.hProcess;  // the job's handle stays open with this process
}
static void StartUpdater(const char* how, const char* updater, const char* out_name) {
  if (strcmp(how, "job") != 0) exit(6);
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  const HANDLE out =
      CreateFileA(out_name, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  std::string command = std::string("\"") + updater + "\"";
  StartInJob(&command[0], out);
}
static int RunInJob(int argc, char** argv) {
  std::string command;
  for (int i = 0; i < argc; ++i) command += std::string(i ? " \"" : "\"") + argv[i] + "\"";
  const HANDLE process = StartInJob(&command[0], nullptr);
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  return static_cast<int>(code);
}
// Handles cannot be listed portably on Windows; inheritance is off in the updater by construction.
static std::string ReceivedDescriptors() { return "-"; }
// Console control handlers are not inherited.
static std::string ReceivedSignals() { return "-"; }
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
static void SleepMs(unsigned ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}
static void HoldOpen(const char* name) { fopen(name, "rb"); }
// Never closed: the process holds it to its end.
static void TakeUpdateLock(const char* dir) { flock(open(dir, O_RDONLY | O_DIRECTORY), LOCK_EX); }
static bool TakeUpdateLockAtStart() {
  return flock(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC), LOCK_EX) == 0;
}
static bool Exists(const char* name) {
  struct stat st;
  return stat(name, &st) == 0;
}
static void StartUpdater(const char* how, const char* updater, const char* out_name) {
  if (strcmp(how, "lock") == 0) TakeUpdateLock(".");  // inherited: no close-on-exec
  const pid_t pid = fork();
  if (pid != 0) return;
  const int out = open(out_name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(out, 1);
  close(out);
  if (strcmp(how, "pdeathsig") == 0) prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (strcmp(how, "signals") == 0) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGALRM);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    for (const int sig : {SIGUSR1, SIGALRM, SIGXFSZ, SIGCHLD}) signal(sig, SIG_IGN);
  }
  execl(updater, updater, static_cast<char*>(nullptr));
  _exit(127);
}
static int RunInJob(int, char**) { return 6; }
static std::string ReceivedDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  std::string list;
  const int own = dirfd(dir);
  while (const struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || atoi(entry->d_name) == own) continue;
    if (!list.empty()) list += ',';
    list += entry->d_name;
  }
  closedir(dir);
  return list;
}
// "default" when no signal arrives blocked or ignored; otherwise what differs. (A handler is never
// inherited: exec resets it. The sanitizers' runtime installs its own.)
static std::string ReceivedSignals() {
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::string odd;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&mask, sig) == 1) odd += ",blocked:" + std::to_string(sig);
  }
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action;
    if (sig != SIGKILL && sig != SIGSTOP && sigaction(sig, nullptr, &action) == 0 &&
        action.sa_handler == SIG_IGN) {
      odd += ",ignored:" + std::to_string(sig);
    }
  }
  return odd.empty() ? "default" : odd.substr(1);
}
#endif

#ifndef STANDIN_BUILD
#error "STANDIN_BUILD names the build, e.g. \"old\" or \"new\""
#endif

static void AppendLine(const char* file, const std::string& line) {
  FILE* log = fopen(file, "ab");
  if (log == nullptr) exit(2);
  fwrite(line.data(), 1, line.size(), log);
  fclose(log);
}

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "--in-job" && argc >= 3) return RunInJob(argc - 2, argv + 2);
  if (mode == "--lock") TakeUpdateLock(argc >= 3 ? argv[2] : ".");
  if (mode.rfind("--", 0) == 0) AppendLine("linger.log", "up\n");
  if (mode == "--hold" && argc >= 3) HoldOpen(argv[2]);
  if (mode == "--start" && argc >= 5) StartUpdater(argv[2], argv[3], argv[4]);
  if (mode == "--linger" || mode == "--hold" || mode == "--lock" || mode == "--start") {
    for (int i = 0; i < 1200; ++i) SleepMs(100);
    return 3;
  }
  if (mode == "--exit-after" && argc >= 3) {
    SleepMs(static_cast<unsigned>(atoi(argv[2])));
    return 0;
  }
  // Taken first, before this program opens anything of its own.
  const std::string fds = ReceivedDescriptors();
  const std::string signals = ReceivedSignals();
  if (Exists("check-lock"))
    AppendLine("lock.log", TakeUpdateLockAtStart() ? "taken\n" : "failed\n");
  if (Exists("hold")) {
    for (int i = 0; i < 400 && !Exists("go"); ++i) SleepMs(50);
  }
  const std::string line = "build=" STANDIN_BUILD " args=" + std::to_string(argc - 1) +
                           " fds=" + fds + " signals=" + signals + "\n";
  AppendLine("launcher.log", line);
  return 0;
}
