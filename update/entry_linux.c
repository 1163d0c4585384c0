/* The parent-death signal dropped before the C++ runtime and every constructor, on processors
 * without an entry stub of their own (entry_linux_ARCH.S, which drops it before the C library's
 * start-up too). A launcher may start us with such a signal (Go's SysProcAttr.Pdeathsig, Python's
 * preexec_fn with prctl), and its end would end this run at once, possibly between its moves. */
#include <sys/prctl.h>

static void DropParentDeathSignal(int argc, char** argv, char** envp) {
  (void)argc;
  (void)argv;
  (void)envp;
  prctl(PR_SET_PDEATHSIG, 0);
}

__attribute__((section(".preinit_array"),
               used)) static void (*const kDropParentDeathSignal)(int, char**,
                                                                  char**) = DropParentDeathSignal;
