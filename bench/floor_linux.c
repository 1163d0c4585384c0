/* The floor of an update run on Linux: only the system calls no updater can do without. The
 * parent-death signal dropped, the current directory and the launcher's file looked at (whether
 * its name is a link) and one /proc listing with one readlink and one name compare per process, the
 * staged build's headers read (its first page, and its program interpreter looked up), a read lease
 * taken and given back, the build synced and its name looked at again, the volume's free space
 * asked, two renames with the directory synced before, between and after them, one create (looked
 * at, so that a linked marker could be told) and its sync, one spawn with the standard streams that
 * are no terminal on /dev/null, and the two result lines. No checks, no fallbacks, no care: a
 * yardstick, not an updater. Built with FLOOR_NO_SYNC, it makes no sync, to show what the syncs
 * cost. */
#define _GNU_SOURCE
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

extern char** environ;

static const char kName[] = "Korvanix Launcher 2.0.exe";

#ifdef FLOOR_NO_SYNC
#define SYNC(fd) ((void)(fd))
#else
#define SYNC(fd) fsync(fd)
#endif

int main(void) {
  char buf[16384], path[300], target[4096];
  prctl(PR_SET_PDEATHSIG, 0);
  struct stat st;
  stat(".", &st);
  int exe = open(kName, O_PATH | O_CLOEXEC);
  fstat(exe, &st);
  close(exe);
  lstat(kName, &st);
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  long n;
  while ((n = syscall(SYS_getdents64, proc, buf, sizeof buf)) > 0) {
    for (long off = 0; off < n;) {
      struct dirent64* e = (struct dirent64*)(buf + off);
      off += e->d_reclen;
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      snprintf(path, sizeof path, "%s/exe", e->d_name);
      ssize_t len = readlinkat(proc, path, target, sizeof target - 1);
      if (len > 0) {
        target[len] = '\0';
        const char* base = strrchr(target, '/');
        if (base != NULL && strcmp(base + 1, kName) == 0) {
          close(proc);
          return 1; /* a running launcher: not part of the measured scenario */
        }
      }
    }
  }
  close(proc);
  char line[8];
  int staged = open("Launcher.bin", O_RDONLY | O_CLOEXEC);
  /* The headers are in the first page; the interpreter's path is found without a check. */
  static char head[4096];
  pread(staged, head, sizeof head, 0);
  const Elf64_Ehdr* eh = (const Elf64_Ehdr*)head;
  fcntl(staged, F_SETLEASE, F_RDLCK);
  fcntl(staged, F_SETLEASE, F_UNLCK);
  for (int i = 0; i < eh->e_phnum && eh->e_phoff + (i + 1) * sizeof(Elf64_Phdr) <= sizeof head;
       ++i) {
    const Elf64_Phdr* ph = (const Elf64_Phdr*)(head + eh->e_phoff) + i;
    if (ph->p_type == PT_INTERP && ph->p_offset < sizeof head) stat(head + ph->p_offset, &st);
  }
  SYNC(staged);
  close(staged);
  stat("Launcher.bin", &st);
  struct statvfs volume;
  statvfs(".", &volume);
  int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  SYNC(dir);
  int r = rename(kName, "Launcher.bk") == 0 ? 0 : -1;
  write(1, line, (size_t)snprintf(line, sizeof line, "%d\n", r));
  SYNC(dir);
  r = renameat2(AT_FDCWD, "Launcher.bin", AT_FDCWD, kName, RENAME_NOREPLACE) == 0 ? 0 : -1;
  write(1, line, (size_t)snprintf(line, sizeof line, "%d\n", r));
  SYNC(dir);
  int done = open("done", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  fstat(done, &st);
  close(done);
  SYNC(dir);
  close(dir);
  pid_t pid;
  char* argv[] = {(char*)kName, NULL};
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    if (!isatty(fd)) posix_spawn_file_actions_adddup2(&actions, null, fd);
  }
  int started =
      posix_spawn(&pid, "./Korvanix Launcher 2.0.exe", &actions, NULL, argv, environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(null);
  return started;
}
