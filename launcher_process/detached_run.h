// Leaving the caller: what frees a run from the end of the launcher that started it, before the
// run stops that launcher.
#pragma once

/// Linux: nothing (a parent-death signal is dropped by the process's first instructions, and no
/// job holds a process). Windows: in a job, or with a console among its standard handles, starts
/// this program once more outside the job and without the console (relaying its lines to the
/// console) and waits for it; true then, with that copy's exit status in `status`, and the caller
/// exits with it. False when this process is to do the run itself.
bool RunInDetachedCopy(int* status);

/// False when ending the launcher would end this run too (Windows: a job this run could not leave,
/// whatever its limits read, or a kill-on-close job the copy was put back in). Always true on
/// Linux.
bool RunOutlivesLauncher();
