/* The process's entry point on Windows, in place of the C runtime's start-up code. The updater
 * reads no argument and no environment, so it needs none of that code's work on them, nor its
 * allocations, whose failure before main used to crash update.exe. msvcrt.dll sets up its own
 * standard streams when it is loaded; exit() flushes them, then ends the process. */
#include <stdlib.h>

int main(void);

/* GCC calls this at the top of main to run static constructors, which the runtime's version does
 * through a table that its start-up code prepares. The updater has none: its constants are all
 * initialised at compile time, and no_constructors.ld fails the link of one that is not. */
void __main(void) {}

void __stdcall UpdateEntry(void) { exit(main()); }
