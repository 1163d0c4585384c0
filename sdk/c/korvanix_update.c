/* The launcher's half of an update: see korvanix_update.h. One file, a section per platform for
 * the system calls, the rest shared. */
#if defined(_WIN32)
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0600
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0601 /* the handle list of a new process */
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#endif

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvanix_update.h"

#define STAGED "Launcher.bin"
#ifdef _WIN32
#define STAGING "Launcher.bin.part"
#define SEP "\\"
#else
/* A name ending in ".exe": on a vfat drive mounted with showexec only such names get execute
 * bits, and a file keeps those of the name it was created under. */
#define STAGING "Launcher.bin.part.exe"
#define SEP "/"
#endif
#define NOTE "Launcher.bin.version"
#define NOTE_PART "Launcher.bin.version.part"
#define RESULT "Launcher.bin.result"
#define MARKER "done"
#define PATH_CHARS 4096

/* ---- SHA-256 (FIPS 180-4) ---- */

typedef struct sha256 {
  uint32_t h[8];
  uint64_t length;
  unsigned char block[64];
  size_t used;
} sha256;

static const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

#define ROR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

static void Sha256Block(sha256* s, const unsigned char* p) {
  uint32_t w[64], a, b, c, d, e, f, g, h;
  int i;
  for (i = 0; i < 16; i++) {
    w[i] = (uint32_t)p[4 * i] << 24 | (uint32_t)p[4 * i + 1] << 16 | (uint32_t)p[4 * i + 2] << 8 |
           (uint32_t)p[4 * i + 3];
  }
  for (i = 16; i < 64; i++) {
    uint32_t s0 = ROR(w[i - 15], 7) ^ ROR(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = ROR(w[i - 2], 17) ^ ROR(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  a = s->h[0], b = s->h[1], c = s->h[2], d = s->h[3];
  e = s->h[4], f = s->h[5], g = s->h[6], h = s->h[7];
  for (i = 0; i < 64; i++) {
    uint32_t t1 =
        h + (ROR(e, 6) ^ ROR(e, 11) ^ ROR(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    uint32_t t2 = (ROR(a, 2) ^ ROR(a, 13) ^ ROR(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
  }
  s->h[0] += a, s->h[1] += b, s->h[2] += c, s->h[3] += d;
  s->h[4] += e, s->h[5] += f, s->h[6] += g, s->h[7] += h;
}

static void Sha256Init(sha256* s) {
  static const uint32_t kStart[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  memcpy(s->h, kStart, sizeof kStart);
  s->length = 0;
  s->used = 0;
}

static void Sha256Update(sha256* s, const unsigned char* p, size_t n) {
  s->length += n;
  while (n > 0) {
    size_t take = 64 - s->used < n ? 64 - s->used : n;
    memcpy(s->block + s->used, p, take);
    s->used += take, p += take, n -= take;
    if (s->used == 64) {
      Sha256Block(s, s->block);
      s->used = 0;
    }
  }
}

static void Sha256Hex(sha256* s, char hex[65]) {
  static const char kDigits[] = "0123456789abcdef";
  uint64_t bits = s->length * 8;
  unsigned char pad = 0x80, length[8];
  int i;
  Sha256Update(s, &pad, 1);
  pad = 0;
  while (s->used != 56) Sha256Update(s, &pad, 1);
  for (i = 0; i < 8; i++) length[i] = (unsigned char)(bits >> (56 - 8 * i));
  Sha256Update(s, length, 8);
  for (i = 0; i < 32; i++) {
    unsigned char byte = (unsigned char)(s->h[i / 4] >> (24 - 8 * (i % 4)));
    hex[2 * i] = kDigits[byte >> 4];
    hex[2 * i + 1] = kDigits[byte & 15];
  }
  hex[64] = 0;
}

/* ---- the platform's calls: files, the lock, starting the updater ---- */

typedef struct kfile {
#ifdef _WIN32
  HANDLE h;
#else
  int fd;
#endif
} kfile;

#ifdef _WIN32

static int Wide(const char* utf8, wchar_t* out, int chars) {
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out, chars) > 0;
}

static kupd_error FromSystem(DWORD code) {
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL ? KUPD_ERR_NO_SPACE
                                                                   : KUPD_ERR_IO;
}
static kupd_error LastError(void) { return FromSystem(GetLastError()); }

static kupd_error OpenOne(const char* path, int write, kfile* f) {
  wchar_t w[PATH_CHARS];
  if (!Wide(path, w, PATH_CHARS)) return KUPD_ERR_BAD_ARGUMENT;
  f->h = CreateFileW(w, write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | (write ? 0 : FILE_SHARE_WRITE | FILE_SHARE_DELETE), NULL,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  return f->h == INVALID_HANDLE_VALUE ? LastError() : KUPD_OK;
}
static void CloseOne(kfile* f) { CloseHandle(f->h); }
static long ReadSome(kfile* f, void* p, size_t n) {
  DWORD got = 0;
  return ReadFile(f->h, p, (DWORD)n, &got, NULL) ? (long)got : -1;
}
static kupd_error WriteAll(kfile* f, const void* p, size_t n) {
  DWORD put = 0;
  return WriteFile(f->h, p, (DWORD)n, &put, NULL) && put == n ? KUPD_OK : LastError();
}
static kupd_error SyncFile(kfile* f) { return FlushFileBuffers(f->h) ? KUPD_OK : LastError(); }
/* Flushes a file already written, by its name. */
static kupd_error SyncPath(const char* path) {
  wchar_t w[PATH_CHARS];
  HANDLE h;
  kupd_error error = KUPD_OK;
  if (!Wide(path, w, PATH_CHARS)) return KUPD_ERR_BAD_ARGUMENT;
  h = CreateFileW(w, GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                  NULL);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  if (!FlushFileBuffers(h)) error = LastError();
  CloseHandle(h);
  return error;
}
static kupd_error MakeRunnable(const char* path) {
  (void)path;
  return KUPD_OK;
}
static int Exists(const char* path) {
  wchar_t w[PATH_CHARS];
  return Wide(path, w, PATH_CHARS) && GetFileAttributesW(w) != INVALID_FILE_ATTRIBUTES;
}
static int IsDirectory(const char* path) {
  wchar_t w[PATH_CHARS];
  DWORD a;
  if (!Wide(path, w, PATH_CHARS)) return 0;
  a = GetFileAttributesW(w);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
static kupd_error RemoveFile(const char* path) {
  wchar_t w[PATH_CHARS];
  if (!Wide(path, w, PATH_CHARS)) return KUPD_ERR_BAD_ARGUMENT;
  if (DeleteFileW(w)) return KUPD_OK;
  return GetLastError() == ERROR_FILE_NOT_FOUND ? KUPD_OK : LastError();
}
/* A rename over the target, tried again while a scanner holds the fresh file open. */
static kupd_error Replace(const char* from, const char* to) {
  wchar_t wf[PATH_CHARS], wt[PATH_CHARS];
  int tries;
  if (!Wide(from, wf, PATH_CHARS) || !Wide(to, wt, PATH_CHARS)) return KUPD_ERR_BAD_ARGUMENT;
  for (tries = 0;; tries++) {
    DWORD e;
    if (MoveFileExW(wf, wt, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return KUPD_OK;
    e = GetLastError();
    if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || tries == 50)
      return FromSystem(e);
    Sleep(100);
  }
}
static kupd_error SyncDir(const char* dir) {
  (void)dir; /* a directory cannot be opened for a flush here */
  return KUPD_OK;
}

typedef struct update_lock {
  HANDLE mutex;
} update_lock;

/* The named mutex of the directory's volume serial and file index, as the updater names it. */
static kupd_error TakeLock(const char* dir, unsigned wait_ms, update_lock* lock) {
  wchar_t w[PATH_CHARS], name[96];
  BY_HANDLE_FILE_INFORMATION info;
  HANDLE h;
  BOOL got;
  DWORD waited;
  if (!Wide(dir, w, PATH_CHARS)) return KUPD_ERR_BAD_ARGUMENT;
  h = CreateFileW(w, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  got = GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  if (!got) return LastError();
  _snwprintf(name, 96, L"Global\\Korvanix Launcher 2.0 update %08lx-%08lx%08lx",
             (unsigned long)info.dwVolumeSerialNumber, (unsigned long)info.nFileIndexHigh,
             (unsigned long)info.nFileIndexLow);
  name[95] = 0;
  lock->mutex = CreateMutexW(NULL, FALSE, name);
  if (!lock->mutex) return LastError();
  waited = WaitForSingleObject(lock->mutex, wait_ms);
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return KUPD_OK;
  CloseHandle(lock->mutex);
  return waited == WAIT_TIMEOUT ? KUPD_ERR_LOCK_TIMEOUT : KUPD_ERR_IO;
}
static kupd_error SyncLocked(update_lock* lock) {
  (void)lock;
  return KUPD_OK;
}
static void ReleaseLock(update_lock* lock) {
  ReleaseMutex(lock->mutex);
  CloseHandle(lock->mutex);
}

/* Detached, out of the launcher's job where the job allows it, with the three standard handles
 * alone inherited: NUL, the result file, NUL. */
static kupd_error StartUpdater(const char* dir, const char* updater, const char* result) {
  wchar_t wdir[PATH_CHARS], wexe[PATH_CHARS], wresult[PATH_CHARS], command[PATH_CHARS + 2];
  SECURITY_ATTRIBUTES inherit = {sizeof(SECURITY_ATTRIBUTES), NULL, TRUE};
  STARTUPINFOEXW si;
  PROCESS_INFORMATION pi;
  HANDLE nul, out, handles[2];
  SIZE_T size = 0;
  DWORD flags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                EXTENDED_STARTUPINFO_PRESENT | CREATE_BREAKAWAY_FROM_JOB;
  kupd_error error = KUPD_OK;
  if (!Wide(dir, wdir, PATH_CHARS) || !Wide(updater, wexe, PATH_CHARS) ||
      !Wide(result, wresult, PATH_CHARS)) {
    return KUPD_ERR_BAD_ARGUMENT;
  }
  _snwprintf(command, PATH_CHARS + 2, L"\"%ls\"", wexe);
  command[PATH_CHARS + 1] = 0;
  nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, NULL);
  if (nul == INVALID_HANDLE_VALUE) return LastError();
  out = CreateFileW(wresult, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (out == INVALID_HANDLE_VALUE) {
    error = LastError();
    CloseHandle(nul);
    return error;
  }
  memset(&si, 0, sizeof si);
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = nul;
  handles[0] = nul;
  handles[1] = out;
  InitializeProcThreadAttributeList(NULL, 1, 0, &size);
  si.lpAttributeList = (LPPROC_THREAD_ATTRIBUTE_LIST)HeapAlloc(GetProcessHeap(), 0, size);
  if (!si.lpAttributeList || !InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) {
    error = KUPD_ERR_IO;
  } else {
    if (!UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   handles, sizeof handles, NULL, NULL)) {
      error = KUPD_ERR_IO;
    }
    while (error == KUPD_OK) {
      if (CreateProcessW(wexe, command, NULL, NULL, TRUE, flags, NULL, wdir, &si.StartupInfo,
                         &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        break;
      }
      if (GetLastError() == ERROR_ACCESS_DENIED && (flags & CREATE_BREAKAWAY_FROM_JOB)) {
        flags &= ~(DWORD)CREATE_BREAKAWAY_FROM_JOB; /* a job that refuses breakaway */
        continue;
      }
      error = GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND
                  ? KUPD_ERR_UPDATER_MISSING
                  : KUPD_ERR_NOT_STARTED;
    }
    DeleteProcThreadAttributeList(si.lpAttributeList);
  }
  if (si.lpAttributeList) HeapFree(GetProcessHeap(), 0, si.lpAttributeList);
  CloseHandle(out);
  CloseHandle(nul);
  return error;
}

#else /* Linux */

static kupd_error FromSystem(int code) {
  return code == ENOSPC || code == EDQUOT ? KUPD_ERR_NO_SPACE : KUPD_ERR_IO;
}
static kupd_error LastError(void) { return FromSystem(errno); }

static kupd_error OpenOne(const char* path, int write, kfile* f) {
  f->fd = write ? open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                : open(path, O_RDONLY | O_CLOEXEC);
  return f->fd < 0 ? LastError() : KUPD_OK;
}
static void CloseOne(kfile* f) { close(f->fd); }
static long ReadSome(kfile* f, void* p, size_t n) {
  ssize_t got;
  do got = read(f->fd, p, n);
  while (got < 0 && errno == EINTR);
  return (long)got;
}
static kupd_error WriteAll(kfile* f, const void* p, size_t n) {
  const char* at = (const char*)p;
  while (n > 0) {
    ssize_t put = write(f->fd, at, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return put < 0 ? LastError() : KUPD_ERR_IO;
    at += put, n -= (size_t)put;
  }
  return KUPD_OK;
}
static kupd_error SyncFile(kfile* f) { return fsync(f->fd) == 0 ? KUPD_OK : LastError(); }
/* Flushes a file already written, by its name. */
static kupd_error SyncPath(const char* path) {
  kupd_error error = KUPD_OK;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return LastError();
  if (fsync(fd) != 0) error = LastError();
  close(fd);
  return error;
}
static kupd_error MakeRunnable(const char* path) {
  return chmod(path, 0755) == 0 ? KUPD_OK : LastError();
}
static int Exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}
static int IsDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}
static kupd_error RemoveFile(const char* path) {
  return unlink(path) == 0 || errno == ENOENT ? KUPD_OK : LastError();
}
static kupd_error Replace(const char* from, const char* to) {
  return rename(from, to) == 0 ? KUPD_OK : LastError();
}
static kupd_error SyncDir(const char* dir) {
  kupd_error error = KUPD_OK;
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return LastError();
  if (fsync(fd) != 0) error = LastError();
  close(fd);
  return error;
}

typedef struct update_lock {
  int fd;
} update_lock;

/* flock on the install directory itself, tried every 10 ms until the wait is over. */
static kupd_error TakeLock(const char* dir, unsigned wait_ms, update_lock* lock) {
  struct timespec start, now, pause = {0, 10 * 1000 * 1000};
  lock->fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock->fd < 0) return LastError();
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (flock(lock->fd, LOCK_EX | LOCK_NB) == 0) return KUPD_OK;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >=
        (long)wait_ms) {
      close(lock->fd);
      return KUPD_ERR_LOCK_TIMEOUT;
    }
    nanosleep(&pause, NULL);
  }
  {
    kupd_error error = LastError();
    close(lock->fd);
    return error;
  }
}
static kupd_error SyncLocked(update_lock* lock) {
  return fsync(lock->fd) == 0 ? KUPD_OK : LastError();
}
static void ReleaseLock(update_lock* lock) { close(lock->fd); }

extern char** environ;

/* In a session of its own (so with no terminal), from a child that exits at once so that the
 * updater is nobody's child here; the three standard descriptors /dev/null, the result file,
 * /dev/null, and every other one closed at its exec. An exec that fails reports its errno through
 * a pipe that the exec closes. */
static kupd_error StartUpdater(const char* dir, const char* updater, const char* result) {
  char* const argv[] = {(char*)updater, NULL};
  int report[2], null_fd, out_fd, status = 0, failed = 0;
  long open_max = sysconf(_SC_OPEN_MAX);
  pid_t child;
  ssize_t got;
  kupd_error error = KUPD_OK;
  if (pipe2(report, O_CLOEXEC) != 0) return LastError();
  null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  out_fd = open(result, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (null_fd < 0 || out_fd < 0) {
    error = LastError();
  } else if ((child = fork()) < 0) {
    error = LastError();
  } else if (child == 0) {
    sigset_t none;
    int e;
    if (setsid() < 0 || chdir(dir) != 0) {
      e = errno;
      if (write(report[1], &e, sizeof e) < 0) _exit(126);
      _exit(126);
    }
    if (fork() != 0) _exit(0);
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    if (dup2(null_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(null_fd, 2) < 0) _exit(126);
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
    {
      long fd;
      for (fd = 3; fd < (open_max > 0 && open_max < 65536 ? open_max : 65536); fd++) {
        if (fd != report[1]) fcntl((int)fd, F_SETFD, FD_CLOEXEC);
      }
    }
    execve(updater, argv, environ);
    e = errno;
    if (write(report[1], &e, sizeof e) < 0) _exit(127);
    _exit(127);
  } else {
    close(report[1]);
    report[1] = -1;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    do got = read(report[0], &failed, sizeof failed);
    while (got < 0 && errno == EINTR);
    if (got == (ssize_t)sizeof failed) {
      error = failed == ENOENT ? KUPD_ERR_UPDATER_MISSING : KUPD_ERR_NOT_STARTED;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      error = KUPD_ERR_NOT_STARTED;
    }
  }
  if (null_fd >= 0) close(null_fd);
  if (out_fd >= 0) close(out_fd);
  close(report[0]);
  if (report[1] >= 0) close(report[1]);
  return error;
}

#endif

/* ---- shared ---- */

static kupd_error Join(char out[PATH_CHARS], const char* dir, const char* name) {
  int n = snprintf(out, PATH_CHARS, "%s" SEP "%s", dir, name);
  return n > 0 && n < PATH_CHARS ? KUPD_OK : KUPD_ERR_BAD_ARGUMENT;
}

static kupd_error HashFile(const char* path, char hex[65]) {
  static unsigned char block[1 << 16];
  kfile f;
  sha256 s;
  long got;
  kupd_error error = OpenOne(path, 0, &f);
  if (error != KUPD_OK) return error;
  Sha256Init(&s);
  while ((got = ReadSome(&f, block, sizeof block)) > 0) Sha256Update(&s, block, (size_t)got);
  if (got < 0) error = LastError();
  CloseOne(&f);
  Sha256Hex(&s, hex);
  return error;
}

/* Copies `from` to `to`, the bytes written hashed as they go, and flushes the copy. */
static kupd_error CopyHashing(const char* from, const char* to, char hex[65]) {
  static unsigned char block[1 << 16];
  kfile in, out;
  sha256 s;
  long got;
  kupd_error error = OpenOne(from, 0, &in);
  if (error != KUPD_OK) return error;
  error = OpenOne(to, 1, &out);
  if (error == KUPD_OK) {
    Sha256Init(&s);
    while (error == KUPD_OK && (got = ReadSome(&in, block, sizeof block)) != 0) {
      if (got < 0) {
        error = LastError();
      } else {
        error = WriteAll(&out, block, (size_t)got);
        Sha256Update(&s, block, (size_t)got);
      }
    }
    if (error == KUPD_OK) error = SyncFile(&out);
    CloseOne(&out);
    Sha256Hex(&s, hex);
  }
  CloseOne(&in);
  return error;
}

typedef struct note {
  char version[128];
  char sha256[65];
  int handovers;
} note;

/* Reads the whole of a small file, at most `size - 1` bytes, NUL-terminated; 0 where none. */
static int ReadSmall(const char* path, char* text, size_t size) {
  kfile f;
  size_t used = 0;
  long got = 0;
  if (OpenOne(path, 0, &f) != KUPD_OK) return 0;
  while (used + 1 < size && (got = ReadSome(&f, text + used, size - 1 - used)) > 0) {
    used += (size_t)got;
  }
  CloseOne(&f);
  text[used] = 0;
  return got >= 0;
}

static int ReadNote(const char* dir, note* n) {
  char path[PATH_CHARS], text[256], *line, *next;
  size_t length;
  if (Join(path, dir, NOTE) != KUPD_OK || !ReadSmall(path, text, sizeof text)) return 0;
  memset(n, 0, sizeof *n);
  line = text;
  next = line + strcspn(line, "\r\n");
  length = (size_t)(next - line);
  if (length == 0 || length >= sizeof n->version) return 0;
  memcpy(n->version, line, length);
  line = next + strspn(next, "\r\n");
  next = line + strcspn(line, "\r\n");
  if (next - line == 64) memcpy(n->sha256, line, 64);
  line = next + strspn(next, "\r\n");
  n->handovers = atoi(line);
  return 1;
}

/* The note, written whole under a name of its own and renamed over the old one. */
static kupd_error WriteNote(const char* dir, const note* n) {
  char path[PATH_CHARS], part[PATH_CHARS], text[256];
  kfile f;
  int length = snprintf(text, sizeof text, "%s\n%s\n%d\n", n->version, n->sha256, n->handovers);
  kupd_error error = Join(path, dir, NOTE);
  if (error == KUPD_OK) error = Join(part, dir, NOTE_PART);
  if (error != KUPD_OK) return error;
  if (length <= 0 || length >= (int)sizeof text) return KUPD_ERR_BAD_ARGUMENT;
  error = OpenOne(part, 1, &f);
  if (error != KUPD_OK) return error;
  error = WriteAll(&f, text, (size_t)length);
  if (error == KUPD_OK) error = SyncFile(&f);
  CloseOne(&f);
  if (error == KUPD_OK) error = Replace(part, path);
  if (error != KUPD_OK) RemoveFile(part);
  return error;
}

static kupd_error RemoveIn(const char* dir, const char* name) {
  char path[PATH_CHARS];
  kupd_error error = Join(path, dir, name);
  return error == KUPD_OK ? RemoveFile(path) : error;
}

static int ExistsIn(const char* dir, const char* name) {
  char path[PATH_CHARS];
  return Join(path, dir, name) == KUPD_OK && Exists(path);
}

/* Takes the staged build away, under the lock, with this library's notes of it. */
static kupd_error Unstage(const char* dir, unsigned lock_wait_ms) {
  kupd_error error = KUPD_OK;
  if (ExistsIn(dir, STAGED)) {
    update_lock lock;
    error = TakeLock(dir, lock_wait_ms, &lock);
    if (error != KUPD_OK) return error;
    error = RemoveIn(dir, STAGED);
    if (error == KUPD_OK) error = SyncLocked(&lock);
    ReleaseLock(&lock);
  }
  if (error == KUPD_OK) error = RemoveIn(dir, NOTE);
  if (error == KUPD_OK) error = RemoveIn(dir, RESULT);
  if (error == KUPD_OK) error = SyncDir(dir);
  return error;
}

static int IsHex64(const char* s) {
  int i;
  for (i = 0; i < 64; i++) {
    if (!s[i] || !strchr("0123456789abcdefABCDEF", s[i])) return 0;
  }
  return s[64] == 0;
}

kupd_error kupd_stage(const char* install_dir, const char* downloaded, const char* sha256_hex,
                      const char* version, unsigned lock_wait_ms) {
  char temporary[PATH_CHARS], staged[PATH_CHARS], want[65], got[65];
  note n;
  int i, renamed = 0;
  kupd_error error;
  if (!install_dir || !downloaded || !sha256_hex || !version || !IsDirectory(install_dir) ||
      !IsHex64(sha256_hex) || !version[0] || strlen(version) >= sizeof n.version ||
      strpbrk(version, "\r\n")) {
    return KUPD_ERR_BAD_ARGUMENT;
  }
  for (i = 0; i < 65; i++)
    want[i] = (char)(sha256_hex[i] >= 'A' && sha256_hex[i] <= 'F' ? sha256_hex[i] - 'A' + 'a'
                                                                  : sha256_hex[i]);
  if (Join(temporary, install_dir, STAGING) != KUPD_OK ||
      Join(staged, install_dir, STAGED) != KUPD_OK) {
    return KUPD_ERR_BAD_ARGUMENT;
  }
  /* The download's checksum first: nothing goes into the install before it matches. */
  error = HashFile(downloaded, got);
  if (error != KUPD_OK) return error == KUPD_ERR_IO ? KUPD_ERR_BAD_ARGUMENT : error;
  if (strcmp(got, want) != 0) return KUPD_ERR_CHECKSUM_MISMATCH;
  if (strcmp(downloaded, temporary) == 0) {
    /* Downloaded under the staging name itself: used where it is. */
    error = SyncPath(temporary);
  } else {
    error = RemoveFile(temporary);
    if (error == KUPD_OK) error = CopyHashing(downloaded, temporary, got);
  }
  if (error == KUPD_OK && strcmp(got, want) != 0) error = KUPD_ERR_CHECKSUM_MISMATCH;
  if (error == KUPD_OK) error = MakeRunnable(temporary);
  if (error == KUPD_OK) {
    update_lock lock;
    error = TakeLock(install_dir, lock_wait_ms, &lock);
    if (error == KUPD_OK) {
      error = Replace(temporary, staged);
      renamed = error == KUPD_OK;
      if (error == KUPD_OK) error = SyncLocked(&lock);
      ReleaseLock(&lock);
    }
  }
  if (error == KUPD_OK) {
    memcpy(n.version, version, strlen(version) + 1);
    memcpy(n.sha256, want, 65);
    n.handovers = 0;
    error = WriteNote(install_dir, &n);
  }
  if (error == KUPD_OK) error = RemoveIn(install_dir, RESULT);
  if (error == KUPD_OK) error = SyncDir(install_dir);
  if (error != KUPD_OK) {
    RemoveFile(temporary);
    if (renamed) Unstage(install_dir, lock_wait_ms);
  }
  return error;
}

kupd_error kupd_hand_over(const char* install_dir, unsigned lock_wait_ms) {
  char updater[PATH_CHARS], result[PATH_CHARS];
  note n;
  kupd_error error;
  if (!install_dir || !IsDirectory(install_dir) ||
      Join(updater, install_dir, KUPD_UPDATER_NAME) != KUPD_OK ||
      Join(result, install_dir, RESULT) != KUPD_OK) {
    return KUPD_ERR_BAD_ARGUMENT;
  }
  error = Exists(updater) ? KUPD_OK : KUPD_ERR_UPDATER_MISSING;
  if (error == KUPD_OK && ReadNote(install_dir, &n) && ExistsIn(install_dir, STAGED)) {
    n.handovers++;
    error = WriteNote(install_dir, &n);
  }
  if (error == KUPD_OK) error = StartUpdater(install_dir, updater, result);
  if (error != KUPD_OK) Unstage(install_dir, lock_wait_ms);
  return error;
}

kupd_error kupd_last_outcome(const char* install_dir, const char* own_version, kupd_last* last) {
  char path[PATH_CHARS], text[sizeof last->updater_output], *from, *to;
  note n;
  int noted, staged;
  kupd_error error;
  if (!install_dir || !own_version || !own_version[0] || !last || !IsDirectory(install_dir)) {
    return KUPD_ERR_BAD_ARGUMENT;
  }
  memset(last, 0, sizeof *last);
  noted = ReadNote(install_dir, &n);
  if (noted) memcpy(last->staged_version, n.version, sizeof n.version);
  /* The result lines, whichever line ending they carry, each ended by '\n' alone. */
  if (Join(path, install_dir, RESULT) == KUPD_OK && ReadSmall(path, text, sizeof text)) {
    for (from = text, to = last->updater_output; *from; from++) {
      if (*from == '\r') continue;
      if (*from == '\n' && (to == last->updater_output || to[-1] == '\n')) continue;
      *to++ = *from;
    }
    if (to != last->updater_output && to[-1] != '\n') *to++ = '\n';
    *to = 0;
  }
  staged = ExistsIn(install_dir, STAGED);
  error = RemoveIn(install_dir, MARKER);
  if (!noted) {
    last->outcome = KUPD_NOTHING_STAGED;
  } else if (strcmp(n.version, own_version) == 0 || !staged) {
    last->outcome = strcmp(n.version, own_version) == 0 ? KUPD_APPLIED : KUPD_NOTHING_STAGED;
    if (error == KUPD_OK) error = RemoveIn(install_dir, NOTE);
    if (error == KUPD_OK) error = RemoveIn(install_dir, RESULT);
  } else if (n.handovers == 0 || (strncmp(last->updater_output, "0\n", 2) != 0 &&
                                  strncmp(last->updater_output, "-1\n", 3) != 0)) {
    last->outcome = KUPD_NOT_RUN;
  } else {
    last->outcome = last->updater_output[0] == '0' ? KUPD_PUT_BACK : KUPD_REFUSED;
  }
  return error;
}

kupd_error kupd_retry_decision(const char* install_dir, unsigned lock_wait_ms,
                               kupd_decision* decision) {
  char staged[PATH_CHARS], got[65];
  note n;
  kupd_error error;
  if (!install_dir || !decision || !IsDirectory(install_dir) ||
      Join(staged, install_dir, STAGED) != KUPD_OK) {
    return KUPD_ERR_BAD_ARGUMENT;
  }
  if (ReadNote(install_dir, &n) && Exists(staged) && n.handovers < KUPD_MAX_HANDOVERS &&
      HashFile(staged, got) == KUPD_OK && strcmp(got, n.sha256) == 0) {
    *decision = KUPD_HAND_OVER;
    return KUPD_OK;
  }
  error = Unstage(install_dir, lock_wait_ms);
  if (error == KUPD_OK) *decision = KUPD_DOWNLOAD;
  return error;
}

const char* kupd_error_name(kupd_error error) {
  static const char* const kNames[] = {
      "OK",       "BAD_ARGUMENT",    "CHECKSUM_MISMATCH", "LOCK_TIMEOUT",
      "NO_SPACE", "UPDATER_MISSING", "NOT_STARTED",       "IO"};
  return (unsigned)error < sizeof kNames / sizeof kNames[0] ? kNames[error] : "UNKNOWN";
}

const char* kupd_outcome_name(kupd_outcome outcome) {
  static const char* const kNames[] = {"applied", "refused", "put-back", "not-run",
                                       "nothing-staged"};
  return (unsigned)outcome < sizeof kNames / sizeof kNames[0] ? kNames[outcome] : "unknown";
}

const char* kupd_decision_name(kupd_decision decision) {
  return decision == KUPD_HAND_OVER ? "hand-over" : "download";
}
