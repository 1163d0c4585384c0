// Leaving the caller on Linux: there is no job to leave, and the parent-death signal is gone
// before main (update/entry_linux*). Signals from the caller's terminal are held off with the
// rest (HoldOffInterruptions).
#include "detached_run.h"

bool RunInDetachedCopy(int*) { return false; }

bool RunOutlivesLauncher() { return true; }
