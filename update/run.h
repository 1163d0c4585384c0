// The updater's run, called by the program's main (update/entry.cpp) and, over fake leaves, by
// the run-order test; written in update/main.cpp.
#pragma once

/// Makes the whole run in the current directory and returns the process's exit status: 1 when the
/// launcher was started (or its end failed), 0 otherwise (see main.cpp).
int UpdateRun();
