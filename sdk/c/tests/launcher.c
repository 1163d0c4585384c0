/* A launcher built on the library, for the tests, in two builds told apart by LAUNCHER_VERSION:
 * the program the updater ends, replaces and starts.
 *   (no arguments)                      what the updater starts: the next-start check, its line
 *                                       appended to launcher.log
 *   start                               the next-start check, its line printed
 *   update DOWNLOAD SHA256 VERSION [stay]  stages, hands over, then exits or stays
 *   retry                               the retry decision, and the hand-over
 * A failure prints "error=CODE" and exits 1. KUPD_LOCK_WAIT_MS sets the lock's wait. */
#ifdef _WIN32
#include <windows.h>
#define SEP '\\'
#else
#define _GNU_SOURCE
#include <unistd.h>
#define SEP '/'
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvanix_update.h"

static int Fail(kupd_error error) {
  printf("error=%s\n", kupd_error_name(error));
  return 1;
}

/* This executable's directory, UTF-8: the install. */
static int OwnDirectory(char* out, size_t size) {
#ifdef _WIN32
  wchar_t wide[4096];
  DWORD n = GetModuleFileNameW(NULL, wide, 4096);
  if (n == 0 || n >= 4096 ||
      WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, (int)size, NULL, NULL) <= 0) {
    return 0;
  }
#else
  ssize_t n = readlink("/proc/self/exe", out, size - 1);
  if (n <= 0) return 0;
  out[n] = 0;
#endif
  if (!strrchr(out, SEP)) return 0;
  *strrchr(out, SEP) = 0;
  return 1;
}

static void Stay(void) {
#ifdef _WIN32
  Sleep(30000);
#else
  sleep(30);
#endif
}

int main(int argc, char** argv) {
  char install[4096];
  const char* wait = getenv("KUPD_LOCK_WAIT_MS");
  unsigned lock_wait = wait ? (unsigned)atoi(wait) : KUPD_LOCK_WAIT_MS;
  size_t n;
  kupd_error error;
  if (!OwnDirectory(install, sizeof install)) return 2;
  if (argc == 1 || strcmp(argv[1], "start") == 0) {
    kupd_last last;
    FILE* out = argc == 1 ? fopen("launcher.log", "a") : stdout;
    char* line;
    if (!out) return 2;
    error = kupd_last_outcome(install, LAUNCHER_VERSION, &last);
    if (error != KUPD_OK) return Fail(error);
    for (line = last.updater_output; (line = strchr(line, '\n')) != NULL;) *line = ',';
    n = strlen(last.updater_output);
    if (n > 0) last.updater_output[n - 1] = 0;
    fprintf(out, "outcome=%s staged=%s output=%s\n", kupd_outcome_name(last.outcome),
            last.staged_version[0] ? last.staged_version : "null", last.updater_output);
    if (out != stdout) fclose(out);
  } else if (strcmp(argv[1], "update") == 0 && argc >= 5) {
    error = kupd_stage(install, argv[2], argv[3], argv[4], lock_wait);
    if (error == KUPD_OK) error = kupd_hand_over(install, lock_wait);
    if (error != KUPD_OK) return Fail(error);
    printf("handed-over\n");
    fflush(stdout);
    if (argc > 5) {
      Stay();
      printf("not-ended\n"); /* the updater was to end this process */
    }
  } else if (strcmp(argv[1], "retry") == 0) {
    kupd_decision decision;
    error = kupd_retry_decision(install, lock_wait, &decision);
    if (error != KUPD_OK) return Fail(error);
    printf("decision=%s\n", kupd_decision_name(decision));
    fflush(stdout);
    if (decision == KUPD_HAND_OVER && (error = kupd_hand_over(install, lock_wait)) != KUPD_OK) {
      return Fail(error);
    }
  } else {
    return 2;
  }
  return 0;
}
