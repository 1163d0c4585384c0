/* The floor of an update run on Linux: the system calls of the job itself, and those of the
 * updater's checks, made once each, with no logic around them. The job: signals held off, the
 * update lock taken (flock on the directory), one /proc listing with one readlink and one name
 * compare per process (a stat line where the link cannot be read), with a running launcher two more
 * and its processes ended (run with an argument), two renames with the directory synced before,
 * between and after them, the staged build synced first, one create and its sync, one spawn with
 * the standard streams that are no terminal on /dev/null, and the two result lines. The checks'
 * calls: the parent-death signal dropped, the current directory and the launcher's file looked at
 * (whether its name is a link), the owner of the launcher's and the staged name and of the files
 * they lead to, the staged build's headers read (its first page, and its program interpreter looked
 * up), a read lease taken and given back, its mode, its model's and its file capabilities looked
 * at, the mount's exec flag and its execute access asked, its name looked at again, the volume's
 * free space asked, the identity the launcher's name leads to before the moves, the create looked
 * at (so that a linked marker could be told), and the file started opened and looked at. No checks
 * made of what the calls answer, no fallbacks, no care: a yardstick, not an updater. Built with
 * FLOOR_NO_SYNC, it makes no sync, to show what the syncs cost. */
#define _GNU_SOURCE
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

extern char** environ;

static const char kName[] = "Korvanix Launcher 2.0.exe";

#ifdef FLOOR_NO_SYNC
#define SYNC(fd) ((void)(fd))
#else
#define SYNC(fd) fsync(fd)
#endif

/* Whether the /proc entry `name` runs a file of the launcher's name; an exe link that cannot be
 * read costs a look at the stat line, as it must to tell an ended leader from a zombie. */
static int IsLauncher(int proc, const char* name) {
  char path[300], target[4096], text[1024];
  snprintf(path, sizeof path, "%s/exe", name);
  ssize_t len = readlinkat(proc, path, target, sizeof target - 1);
  if (len <= 0) {
    snprintf(path, sizeof path, "%s/stat", name);
    int stat_fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (stat_fd >= 0) {
      read(stat_fd, text, sizeof text);
      close(stat_fd);
    }
    return 0;
  }
  target[len] = '\0';
  const char* base = strrchr(target, '/');
  return base != NULL && strcmp(base + 1, kName) == 0;
}

/* One walk over /proc from its start: the launcher's pids into `pids` (at most `room`), up to the
 * first with `first`. */
static int Walk(int proc, pid_t* pids, int room, int first) {
  char buf[16384];
  int found = 0;
  long n;
  lseek(proc, 0, SEEK_SET);
  while ((n = syscall(SYS_getdents64, proc, buf, sizeof buf)) > 0) {
    for (long off = 0; off < n;) {
      struct dirent64* e = (struct dirent64*)(buf + off);
      off += e->d_reclen;
      if (e->d_name[0] < '1' || e->d_name[0] > '9' || !IsLauncher(proc, e->d_name)) continue;
      if (found < room) pids[found] = (pid_t)atoi(e->d_name);
      if (++found == 1 && first) return found;
    }
  }
  return found;
}

static pid_t g_pids[65536];
static struct pollfd g_fds[65536];

/* With an argument, a running launcher is ended: one look that finds it, one walk that collects
 * every process of it, each pinned, looked at again and asked, then ended, all awaited, and one
 * walk that finds none left. Without one, a running launcher is not part of the measured
 * scenario. */
int main(int argc, char** args) {
  (void)args;
  struct stat st;
  prctl(PR_SET_PDEATHSIG, 0);
  sigset_t held;
  sigemptyset(&held);
  sigaddset(&held, SIGTERM);
  sigprocmask(SIG_BLOCK, &held, NULL);
  int lock = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  flock(lock, LOCK_EX | LOCK_NB);
  lstat(kName, &st);
  lstat("Launcher.bin", &st);
  stat(".", &st);
  int exe = open(kName, O_PATH | O_CLOEXEC);
  fstat(exe, &st);
  close(exe);
  lstat(kName, &st);
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Walk(proc, g_pids, 1, 1) != 0) {
    if (argc < 2) return 1;
    const int count = Walk(proc, g_pids, 65536, 0);
    for (int i = 0; i < count; ++i) {
      char name[16];
      g_fds[i].fd = (int)syscall(SYS_pidfd_open, g_pids[i], 0);
      g_fds[i].events = POLLIN;
      snprintf(name, sizeof name, "%d", (int)g_pids[i]);
      IsLauncher(proc, name);
      syscall(SYS_pidfd_send_signal, g_fds[i].fd, 0, NULL, 0);
    }
    for (int i = 0; i < count; ++i) syscall(SYS_pidfd_send_signal, g_fds[i].fd, SIGKILL, NULL, 0);
    for (int left = count; left > 0;) {
      poll(g_fds, (nfds_t)count, 5000);
      for (int i = 0; i < count; ++i) {
        if (g_fds[i].fd >= 0 && g_fds[i].revents != 0) {
          close(g_fds[i].fd);
          g_fds[i].fd = -1;
          --left;
        }
      }
    }
    Walk(proc, g_pids, 0, 0);
  }
  close(proc);
  stat(kName, &st);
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
  struct statvfs volume;
  stat(kName, &st);
  fstat(staged, &st);
  fgetxattr(staged, "security.capability", NULL, 0);
  statvfs(".", &volume);
  syscall(SYS_faccessat2, staged, "", X_OK, AT_EACCESS | AT_EMPTY_PATH);
  SYNC(staged);
  close(staged);
  stat("Launcher.bin", &st);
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
  exe = open(kName, O_PATH | O_CLOEXEC);
  fstat(exe, &st);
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
  close(exe);
  close(lock);
  return started;
}
