// A stand-in for the launcher, built by the tests for both platforms.
//
//   (no arguments)   what the updater does: append one line to "launcher.log" in the current
//                    directory telling which build ran, how many arguments it got and which
//                    descriptors it received, then exit 0. When "hold" exists in the current
//                    directory, first wait (up to 20 s) for a file "go", so a test can show the
//                    launcher outlives the updater.
//   --linger         stay running (up to 120 s, then exit 3) as a launcher to be found and ended.
//   --exit-after MS  stay running MS milliseconds, then exit 0 by itself.
//   --hold FILE      stay running like --linger, holding FILE open; on Windows without sharing
//                    delete access, so that FILE cannot be moved meanwhile.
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
// Handles cannot be listed portably on Windows; inheritance is off in the updater by construction.
static std::string ReceivedDescriptors() { return "-"; }
#else
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
static void SleepMs(unsigned ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}
static void HoldOpen(const char* name) { fopen(name, "rb"); }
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
  if (argc >= 2 && strncmp(argv[1], "--", 2) == 0) AppendLine("linger.log", "up\n");
  if (argc >= 3 && strcmp(argv[1], "--hold") == 0) HoldOpen(argv[2]);
  if (argc >= 2 && (strcmp(argv[1], "--linger") == 0 || strcmp(argv[1], "--hold") == 0)) {
    for (int i = 0; i < 1200; ++i) SleepMs(100);
    return 3;
  }
  if (argc >= 3 && strcmp(argv[1], "--exit-after") == 0) {
    SleepMs(static_cast<unsigned>(atoi(argv[2])));
    return 0;
  }
  // Taken first, before this program opens anything of its own.
  const std::string fds = ReceivedDescriptors();
  if (Exists("hold")) {
    for (int i = 0; i < 400 && !Exists("go"); ++i) SleepMs(50);
  }
  const std::string line =
      "build=" STANDIN_BUILD " args=" + std::to_string(argc - 1) + " fds=" + fds + "\n";
  AppendLine("launcher.log", line);
  return 0;
}
