// Runs a program under ptrace, faulting chosen system calls: the tool of the fault suite. Unlike
// strace's injection, it takes any number of faults on one call, so that a run can meet an error
// and then, on the path that error leads it down, a second fault.
//
//   syscall_fault [--trace=FILE] [--fault=CALL:N:ACTION]... -- PROGRAM [ARG]...
//
// CALL is a system call's name, N its occurrence in the run counted from 1 (0: every occurrence).
// ACTION, taken as the call is entered:
//   error=ERRNO    the call is not made and fails with that errno (a number)
//   kill           the program is killed with SIGKILL
//   signal=SIG     signal SIG (a number) is sent to the program, and the call goes on
//   hold=PATH      PATH.held is created, and the call waits until PATH exists
// --trace writes the name of every call the program enters, one a line. Only the program itself
// is traced, not what it starts. The exit status is the program's; a program killed by a signal
// makes this tool end by the same signal. x86-64 only.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace {

#define CALL(name) \
  { SYS_##name, #name }
const std::map<long, std::string> kNames = {
    CALL(read),
    CALL(write),
    CALL(open),
    CALL(close),
    CALL(stat),
    CALL(fstat),
    CALL(lstat),
    CALL(poll),
    CALL(lseek),
    CALL(mmap),
    CALL(mprotect),
    CALL(munmap),
    CALL(brk),
    CALL(rt_sigaction),
    CALL(rt_sigprocmask),
    CALL(ioctl),
    CALL(pread64),
    CALL(access),
    CALL(pipe),
    CALL(pipe2),
    CALL(dup),
    CALL(dup2),
    CALL(getpid),
    CALL(clone),
    CALL(fork),
    CALL(vfork),
    CALL(execve),
    CALL(exit),
    CALL(wait4),
    CALL(kill),
    CALL(uname),
    CALL(fcntl),
    CALL(flock),
    CALL(fsync),
    CALL(fdatasync),
    CALL(getcwd),
    CALL(chdir),
    CALL(rename),
    CALL(mkdir),
    CALL(link),
    CALL(unlink),
    CALL(readlink),
    CALL(chmod),
    CALL(fchmod),
    CALL(getuid),
    CALL(geteuid),
    CALL(getppid),
    CALL(gettid),
    CALL(prctl),
    CALL(arch_prctl),
    CALL(futex),
    CALL(exit_group),
    CALL(set_tid_address),
    CALL(openat),
    CALL(newfstatat),
    CALL(unlinkat),
    CALL(renameat),
    CALL(linkat),
    CALL(readlinkat),
    CALL(fchmodat),
    CALL(getdents64),
    CALL(set_robust_list),
    CALL(prlimit64),
    CALL(getrandom),
    CALL(renameat2),
    CALL(statx),
    CALL(rseq),
    CALL(clone3),
    CALL(close_range),
    CALL(pidfd_open),
    CALL(pidfd_send_signal),
    CALL(madvise),
    CALL(sched_getaffinity),
    CALL(statfs),
    CALL(fstatfs),
    CALL(syncfs),
    CALL(sync_file_range),
    CALL(tgkill),
};
#undef CALL

std::string NameOf(long nr) {
  const auto it = kNames.find(nr);
  return it != kNames.end() ? it->second : "syscall_" + std::to_string(nr);
}

long NumberOf(const std::string& name) {
  for (const auto& [nr, n] : kNames) {
    if (n == name) return nr;
  }
  if (name.rfind("syscall_", 0) == 0) return atol(name.c_str() + 8);
  return -1;
}

struct Fault {
  long nr;
  long when;  // 0: every occurrence
  std::string action, arg;
};

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

[[noreturn]] void Usage(const char* why) {
  fprintf(stderr, "syscall_fault: %s\n", why);
  exit(125);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Fault> faults;
  const char* trace_path = nullptr;
  int i = 1;
  for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--trace=", 0) == 0) {
      trace_path = argv[i] + 8;
    } else if (arg.rfind("--fault=", 0) == 0) {
      const std::string text = arg.substr(8);
      const size_t a = text.find(':'), b = text.find(':', a + 1);
      if (a == std::string::npos || b == std::string::npos) Usage("bad --fault");
      Fault f;
      f.nr = NumberOf(text.substr(0, a));
      if (f.nr < 0) Usage(("unknown call " + text.substr(0, a)).c_str());
      f.when = atol(text.substr(a + 1, b - a - 1).c_str());
      const std::string action = text.substr(b + 1);
      const size_t eq = action.find('=');
      f.action = action.substr(0, eq);
      if (eq != std::string::npos) f.arg = action.substr(eq + 1);
      faults.push_back(f);
    } else {
      Usage("unknown option");
    }
  }
  if (i + 1 >= argc) Usage("no program");
  char** program = argv + i + 1;

  FILE* trace = trace_path ? fopen(trace_path, "we") : nullptr;
  const pid_t pid = fork();
  if (pid < 0) Usage("fork failed");
  if (pid == 0) {
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execvp(program[0], program);
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);  // the stop after exec
  if (!WIFSTOPPED(status)) Usage("the program did not start");
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);

  std::map<long, long> seen;
  int pending_error = 0;
  int deliver = 0;
  for (;;) {
    ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    deliver = 0;
    if (waitpid(pid, &status, 0) != pid) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
      continue;
    }
    struct __ptrace_syscall_info info;
    if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) <= 0) continue;
    if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
      if (pending_error != 0) {
        ptrace(PTRACE_POKEUSER, pid, offsetof(struct user, regs.rax),
               reinterpret_cast<void*>(static_cast<long>(-pending_error)));
        pending_error = 0;
      }
      continue;
    }
    if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
    const long nr = static_cast<long>(info.entry.nr);
    const long n = ++seen[nr];
    if (trace) fprintf(trace, "%s\n", NameOf(nr).c_str());
    for (const Fault& f : faults) {
      if (f.nr != nr || (f.when != 0 && f.when != n)) continue;
      if (f.action == "error") {
        // An invalid call number makes the kernel skip the call; its result is set on exit.
        ptrace(PTRACE_POKEUSER, pid, offsetof(struct user, regs.orig_rax),
               reinterpret_cast<void*>(-1L));
        pending_error = atoi(f.arg.c_str());
      } else if (f.action == "kill") {
        kill(pid, SIGKILL);
      } else if (f.action == "signal") {
        kill(pid, atoi(f.arg.c_str()));
      } else if (f.action == "hold") {
        if (FILE* held = fopen((f.arg + ".held").c_str(), "we")) fclose(held);
        // Released by the test; a test that never releases it gets the run back after a minute.
        struct timespec ts = {0, 2000000};
        for (int waited = 0; waited < 30000 && !Exists(f.arg); ++waited) nanosleep(&ts, nullptr);
      }
    }
  }
  if (trace) fclose(trace);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    kill(getpid(), WTERMSIG(status));
  }
  return 125;
}
