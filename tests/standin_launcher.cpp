// A stand-in for the launcher, built by the tests for both platforms.
//
//   (no arguments)   what the updater does: append one line to "launcher.log" in the current
//                    directory telling which build ran, how many arguments it got, which
//                    descriptors it received and in what state its signals came, then exit 0. When
//                    "hold" exists in the current directory, first wait (up to 20 s) for a file
//                    "go", so a test can show the launcher outlives the updater.
//   --linger         stay running (up to 120 s, then exit 3) as a launcher to be found and ended.
//   --exit-after MS  stay running MS milliseconds, then exit 0 by itself.
//   --hold FILE      stay running like --linger, holding FILE open; on Windows without sharing
//                    delete access, so that FILE cannot be moved meanwhile.
//   --lock           stay running like --linger, holding the current directory's update lock, as
//                    an integrator's launcher would take it: flock on the directory, or the
//                    named mutex derived from its path on Windows. Ending the process releases it.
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
// Never released or closed: the process holds it to its end.
static void TakeUpdateLock() {
  wchar_t path[32768];
  const DWORD length = GetCurrentDirectoryW(32768, path);
  LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, path, length, path, length);
  unsigned long long hash = 14695981039346656037ull;  // FNV-1a, 64 bits
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(path);
  for (DWORD i = 0; i < 2 * length; ++i) hash = (hash ^ bytes[i]) * 1099511628211ull;
  wchar_t name[64];
  swprintf(name, 64, L"Global\\Korvanix Launcher 2.0 update %016llx", hash);
  WaitForSingleObject(CreateMutexW(nullptr, FALSE, name), INFINITE);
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
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
static void SleepMs(unsigned ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}
static void HoldOpen(const char* name) { fopen(name, "rb"); }
// Never closed: the process holds it to its end.
static void TakeUpdateLock() { flock(open(".", O_RDONLY | O_DIRECTORY), LOCK_EX); }
static bool Exists(const char* name) {
  struct stat st;
  return stat(name, &st) == 0;
}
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
// "default" when the signals an updater holds off arrive unblocked and at their default
// dispositions, and no other signal is blocked; otherwise what differs.
static std::string ReceivedSignals() {
  sigset_t mask;
  sigprocmask(SIG_BLOCK, nullptr, &mask);
  std::string odd;
  for (int sig = 1; sig < 32; ++sig) {
    if (sigismember(&mask, sig)) odd += ",blocked:" + std::to_string(sig);
  }
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) {
    struct sigaction action;
    if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_DFL) {
      odd += ",handled:" + std::to_string(sig);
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
  if (argc >= 2 && strcmp(argv[1], "--lock") == 0) TakeUpdateLock();
  if (argc >= 2 && strncmp(argv[1], "--", 2) == 0) AppendLine("linger.log", "up\n");
  if (argc >= 3 && strcmp(argv[1], "--hold") == 0) HoldOpen(argv[2]);
  if (argc >= 2 && (strcmp(argv[1], "--linger") == 0 || strcmp(argv[1], "--hold") == 0 ||
                    strcmp(argv[1], "--lock") == 0)) {
    for (int i = 0; i < 1200; ++i) SleepMs(100);
    return 3;
  }
  if (argc >= 3 && strcmp(argv[1], "--exit-after") == 0) {
    SleepMs(static_cast<unsigned>(atoi(argv[2])));
    return 0;
  }
  // Taken first, before this program opens anything of its own.
  const std::string fds = ReceivedDescriptors();
  const std::string signals = ReceivedSignals();
  if (Exists("hold")) {
    for (int i = 0; i < 400 && !Exists("go"); ++i) SleepMs(50);
  }
  const std::string line = "build=" STANDIN_BUILD " args=" + std::to_string(argc - 1) +
                           " fds=" + fds + " signals=" + signals + "\n";
  AppendLine("launcher.log", line);
  return 0;
}
