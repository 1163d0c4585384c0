// A stand-in for the launcher, built by the tests for both platforms.
//
//   (no arguments)   what the updater does: append one line to "launcher.log" in the current
//                    directory telling which build ran, how many arguments it got, which
//                    descriptors it received and in what state its signals came, then exit 0. When
//                    "hold" exists in the current directory, first wait (up to 20 s) for a file
//                    "go", so a test can show the launcher outlives the updater. When "check-lock"
//                    exists, first take the update lock with a wait, as a launcher that checks it
//                    at its start should, and write "taken" (or "failed") to "lock.log". When
//                    "single-instance" exists, first take the instance lock without waiting, as a
//                    launcher that allows one instance does, and where another instance holds it,
//                    report "build=... already-running" and exit 1. Like real launchers, it also
//                    writes a line to its standard output as it starts, unless that is a terminal.
//                    Under a service supervisor, as docs/integrating.md has it (Linux): started
//                    with KORVANIX_RESTARTED_BY_SUPERVISOR and without KORVANIX_SUPERVISED, it
//                    reports "build=... left-to-supervisor" and exits 0 at once. When "stay"
//                    exists, it stays running after its report (up to 120 s), and once a file
//                    "start-updater.BUILD" appears, removes it and starts the updater it names
//                    ("plain:" first: as a launcher unaware of its supervisor does) as a
//                    supervised launcher does: in a session of its own, on /dev/null, with
//                    KORVANIX_SUPERVISED taken out of its environment and
//                    KORVANIX_RESTARTED_BY_SUPERVISOR put in.
//   --linger         stay running (up to 120 s, then exit 3) as a launcher to be found and ended.
//   --exit-after MS  stay running MS milliseconds, then exit 0 by itself.
//   --hold FILE      stay running like --linger, holding FILE open; on Windows without sharing
//                    delete access, so that FILE cannot be moved meanwhile.
//   --write FILE     stay running like --linger, holding FILE open for writing, as a download
//                    still in progress does (on Windows sharing everything, as Node.js does).
//   --lock [DIR]     stay running like --linger, holding the update lock of DIR (the current
//                    directory without it), as an integrator's launcher would take it: flock on the
//                    directory, or the named mutex derived from its file id on Windows. Ending the
//                    process releases it.
//   --start HOW UPDATER OUT
//                    start UPDATER in the current directory, its output to the file OUT, the way
//                    some launcher does (HOW), then stay running like --linger, to be ended by it:
//                      job        (Windows) in a job that kills what is in it once its only handle,
//                                 this process's, closes; breakaway allowed, as Node's is
//                      job-no-breakaway  (Windows) the same, breakaway refused
//                      pipe       its output on a pipe this process reads and copies to OUT, as
//                                 Node's and Python's default pipes are
//                      single     holding the instance lock and 1 GiB of memory, as a big launcher
//                                 that allows one instance does
//                      console    on this process's own terminal or console, as a program
//                                 run from a terminal starts another (OUT is not used)
//                      pdeathsig  (Linux) with a parent-death signal, SIGKILL
//                      lock       (Linux) holding the update lock on a descriptor it inherits
//                      signals    (Linux) with SIGUSR1 and SIGALRM blocked, and SIGUSR1, SIGALRM,
//                                 SIGXFSZ and SIGCHLD ignored
//   --in-job CMD...  (Windows) run CMD in such a job, wait for it and exit with its status.
//   --bundle         start this executable again as --app and wait for it, exiting with its status,
//                    as a PyInstaller bundle runs its app: two processes of one executable.
//   --leader-exits   (Linux) stay running like --linger in two threads while the main thread
//                    ends (pthread_exit): the process's leader is a zombie, its threads run on.
//   --not-dumpable   (Linux) stay running like --linger, not dumpable (PR_SET_DUMPABLE 0), as
//                    hardened apps make themselves: its exe link is hidden from its own user.
//   --deny RIGHT     (Windows) stay running like --linger, its process denying everyone RIGHT:
//                    "synchronize" (it can be ended, not awaited) or "terminate".
//   --app            what --bundle starts: take the instance lock, write this process's id to
//                    "app.pid", then stay running like --linger.
//   --short-name PATH  print PATH's 8.3 short form (Windows; elsewhere PATH itself) and exit.
// The lingering modes first append a line to "linger.log", so a test knows the process is up.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
// windows.h before sddl.h, which relies on its types.
#include <sddl.h>
static void SleepMs(unsigned ms) { Sleep(ms); }
static void HoldOpen(const char* name) {
  // Never closed: the handle lives as long as the process does.
  CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}
static void HoldOpenForWriting(const char* name) {
  CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
              OPEN_EXISTING, 0, nullptr);
}
static bool Exists(const char* name) { return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES; }
// A file nobody else may open while this process has it: closed only when the process has ended.
static bool TakeInstanceLock() {
  return CreateFileA("instance.lock", GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr) !=
         INVALID_HANDLE_VALUE;
}
// 1 GiB touched, in parts: a 32-bit address space may hold no gap that big.
char* g_memory[16];
static void HoldMemory() {
  for (char*& part : g_memory) {
    part = static_cast<char*>(VirtualAlloc(nullptr, 64 << 20, MEM_COMMIT, PAGE_READWRITE));
    if (part != nullptr) memset(part, 1, 64 << 20);
  }
}
static HANDLE g_output_pipe = nullptr;
static void CopyPipe(const char* out_name) {
  DWORD available = 0;
  if (g_output_pipe == nullptr ||
      !PeekNamedPipe(g_output_pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
    return;
  }
  char buf[4096];
  DWORD got = 0;
  if (ReadFile(g_output_pipe, buf, sizeof buf, &got, nullptr) && got > 0) {
    FILE* out = fopen(out_name, "ab");
    fwrite(buf, 1, got, out);
    fclose(out);
  }
}
// The mutex of the directory `dir`: named after its volume serial number and file index, spelled
// out from the integration guide as a launcher's author would, so that the name the guide gives is
// the one the updater takes.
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
// Without `breakaway`, it kills on close and nothing in it may leave.
static HANDLE StartInJob(char* command, HANDLE out, bool breakaway = true) {
  const HANDLE job = CreateJobObjectA(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
      (breakaway ? JOB_OBJECT_LIMIT_BREAKAWAY_OK | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK : 0);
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
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  std::string command = std::string("\"") + updater + "\"";
  if (strcmp(how, "job") == 0 || strcmp(how, "job-no-breakaway") == 0) {
    const HANDLE out =
        CreateFileA(out_name, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    StartInJob(&command[0], out, strcmp(how, "job") == 0);
    return;
  }
  if (strcmp(how, "console") == 0) {
    STARTUPINFOA plain = {};
    plain.cb = sizeof plain;
    PROCESS_INFORMATION started;
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &plain,
                        &started)) {
      exit(5);
    }
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return;
  }
  HANDLE out = nullptr;
  if (strcmp(how, "pipe") == 0) {
    HANDLE read_end = nullptr;
    if (!CreatePipe(&read_end, &out, &inherit, 0)) exit(5);
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    g_output_pipe = read_end;
  } else if (strcmp(how, "single") == 0) {
    out =
        CreateFileA(out_name, GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  } else {
    exit(6);
  }
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION info;
  if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                      &info)) {
    exit(5);
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  CloseHandle(out);
}
static bool OutputIsTerminal() {
  DWORD mode;
  return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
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
// Starts this executable again with `mode` as its argument and waits for it: its exit status.
static int RunSelfAgain(const char* mode) {
  char self[MAX_PATH];
  if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) return 5;
  std::string command = std::string("\"") + self + "\" " + mode;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  if (!CreateProcessA(self, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    return 5;
  }
  CloseHandle(info.hThread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  return static_cast<int>(code);
}
static void LeaderExits() {}
static void MakeNotDumpable() {}
// Everything allowed to everyone but `right`, denied first.
static void DenyRight(const char* right) {
  const wchar_t* sddl = strcmp(right, "synchronize") == 0
                            ? L"D:(D;;0x100000;;;WD)(A;;0x1fffff;;;WD)"
                            : L"D:(D;;0x1;;;WD)(A;;0x1fffff;;;WD)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr) ||
      !SetKernelObjectSecurity(GetCurrentProcess(), DACL_SECURITY_INFORMATION, sd)) {
    exit(7);
  }
  LocalFree(sd);
}
static std::string ShortName(const char* path) {
  char buf[MAX_PATH];
  const DWORD n = GetShortPathNameA(path, buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::string(buf, n) : std::string();
}
static unsigned long ProcessId() { return GetCurrentProcessId(); }
static void StartUpdaterUnderSupervisor(std::string) {}
// Handles cannot be listed portably on Windows; inheritance is off in the updater by construction.
static std::string ReceivedDescriptors() { return "-"; }
// Console control handlers are not inherited.
static std::string ReceivedSignals() { return "-"; }
#else
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
static void SleepMs(unsigned ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}
static void HoldOpen(const char* name) { fopen(name, "rb"); }
static void HoldOpenForWriting(const char* name) { open(name, O_WRONLY); }
static bool TakeInstanceLock() {
  return flock(open("instance.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644), LOCK_EX | LOCK_NB) == 0;
}
// Kept where the compiler must assume it is read, so the memory is really taken.
char* g_memory;
static void HoldMemory() {
  const size_t size = size_t{1} << 30;
  g_memory = static_cast<char*>(malloc(size));
  if (g_memory != nullptr) memset(g_memory, 1, size);
}
static int g_output_pipe = -1;
static void CopyPipe(const char* out_name) {
  char buf[4096];
  const ssize_t got = g_output_pipe >= 0 ? read(g_output_pipe, buf, sizeof buf) : -1;
  if (got <= 0) return;
  FILE* out = fopen(out_name, "ab");
  fwrite(buf, 1, static_cast<size_t>(got), out);
  fclose(out);
}
static bool OutputIsTerminal() { return isatty(1) == 1; }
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
  int pipe_ends[2] = {-1, -1};
  if (strcmp(how, "pipe") == 0 && pipe2(pipe_ends, O_CLOEXEC) != 0) exit(5);
  const pid_t pid = fork();
  if (pid != 0) {
    if (pipe_ends[1] >= 0) close(pipe_ends[1]);
    g_output_pipe = pipe_ends[0];
    if (g_output_pipe >= 0) fcntl(g_output_pipe, F_SETFL, O_NONBLOCK);
    return;
  }
  if (strcmp(how, "console") != 0) {
    const int out =
        pipe_ends[1] >= 0 ? dup(pipe_ends[1]) : open(out_name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    close(out);
  }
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
static int RunSelfAgain(const char* mode) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/proc/self/exe", "launcher", mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return 5;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
static void* Linger(void*) {
  SleepMs(120000);
  exit(3);
}
// The main thread ends; two others keep the process running.
static void LeaderExits() {
  for (int i = 0; i < 2; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, Linger, nullptr) != 0) exit(5);
  }
  pthread_exit(nullptr);
}
static void MakeNotDumpable() { prctl(PR_SET_DUMPABLE, 0); }
static void DenyRight(const char*) {}
static std::string ShortName(const char* path) { return path; }
// `how` "plain:" first: without the changes to the environment, as a launcher unaware of its
// supervisor does.
static void StartUpdaterUnderSupervisor(std::string updater) {
  const bool plain = updater.rfind("plain:", 0) == 0;
  if (plain) updater.erase(0, 6);
  const pid_t pid = fork();
  if (pid != 0) return;
  setsid();
  const int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
  if (!plain) {
    unsetenv("KORVANIX_SUPERVISED");
    setenv("KORVANIX_RESTARTED_BY_SUPERVISOR", "1", 1);
  }
  execl(updater.c_str(), updater.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}
static unsigned long ProcessId() { return static_cast<unsigned long>(getpid()); }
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

// What `file` holds, without a trailing newline; empty when it cannot be read.
static std::string ReadAll(const char* file) {
  std::string text;
  if (FILE* f = fopen(file, "rb")) {
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    fclose(f);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

static void AppendLine(const char* file, const std::string& line) {
  FILE* log = fopen(file, "ab");
  if (log == nullptr) exit(2);
  fwrite(line.data(), 1, line.size(), log);
  fclose(log);
}

int main(int argc, char** argv) {
  const std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "--in-job" && argc >= 3) return RunInJob(argc - 2, argv + 2);
  if (mode == "--bundle") return RunSelfAgain("--app");
  if (mode == "--short-name" && argc >= 3) {
    fputs((ShortName(argv[2]) + "\n").c_str(), stdout);
    return 0;
  }
  if (mode == "--app") {
    TakeInstanceLock();
    AppendLine("app.pid", std::to_string(ProcessId()) + "\n");
  }
  if (mode == "--lock") TakeUpdateLock(argc >= 3 ? argv[2] : ".");
  const bool single = mode == "--start" && argc >= 5 && strcmp(argv[2], "single") == 0;
  if (single) {
    TakeInstanceLock();
    HoldMemory();
  }
  if (mode == "--not-dumpable") MakeNotDumpable();
  if (mode == "--deny" && argc >= 3) DenyRight(argv[2]);
  if (mode.rfind("--", 0) == 0) AppendLine("linger.log", "up\n");
  if (mode == "--leader-exits") LeaderExits();
  if (mode == "--hold" && argc >= 3) HoldOpen(argv[2]);
  if (mode == "--write" && argc >= 3) HoldOpenForWriting(argv[2]);
  if (mode == "--start" && argc >= 5) StartUpdater(argv[2], argv[3], argv[4]);
  if (mode == "--linger" || mode == "--not-dumpable" || mode == "--leader-exits" ||
      mode == "--deny" || mode == "--hold" || mode == "--write" || mode == "--lock" ||
      mode == "--start" || mode == "--app") {
    for (int i = 0; i < 1200; ++i) {
      SleepMs(100);
      if (mode == "--start") CopyPipe(argv[4]);
    }
    return 3;
  }
  if (mode == "--exit-after" && argc >= 3) {
    SleepMs(static_cast<unsigned>(atoi(argv[2])));
    return 0;
  }
  // Taken first, before this program opens anything of its own.
  const std::string fds = ReceivedDescriptors();
  const std::string signals = ReceivedSignals();
  if (getenv("KORVANIX_RESTARTED_BY_SUPERVISOR") != nullptr &&
      getenv("KORVANIX_SUPERVISED") == nullptr) {
    AppendLine("launcher.log", "build=" STANDIN_BUILD " left-to-supervisor\n");
    return 0;
  }
  if (Exists("check-lock"))
    AppendLine("lock.log", TakeUpdateLockAtStart() ? "taken\n" : "failed\n");
  if (Exists("single-instance") && !TakeInstanceLock()) {
    AppendLine("launcher.log", "build=" STANDIN_BUILD " already-running\n");
    return 1;
  }
  if (Exists("hold")) {
    for (int i = 0; i < 400 && !Exists("go"); ++i) SleepMs(50);
  }
  // A write to a pipe nobody reads any more ends the process here (SIGPIPE).
  if (!OutputIsTerminal()) {
    fputs("starting\n", stdout);
    fflush(stdout);
  }
  const std::string line = "build=" STANDIN_BUILD " args=" + std::to_string(argc - 1) +
                           " fds=" + fds + " signals=" + signals + "\n";
  AppendLine("launcher.log", line);
  if (Exists("stay")) {
    const std::string trigger = "start-updater." STANDIN_BUILD;
    for (int i = 0; i < 1200; ++i) {
      const std::string updater = ReadAll(trigger.c_str());
      if (!updater.empty() && remove(trigger.c_str()) == 0) StartUpdaterUnderSupervisor(updater);
      SleepMs(100);
    }
    return 3;
  }
  return 0;
}
