// The file work of an update run: existence tests, the moves and the completion marker.
#pragma once

/// True when `name` exists and is not a directory. A name whose attributes cannot be read counts as
/// absent.
bool FileExists(const char* name);

/// True when a build is staged under `staged`: it exists and is not a directory. Where a move can
/// be cut short with one file under both names (the link fallback of MoveNoReplace), a staged
/// build that already is `current` was installed by a run that did not finish: its leftover name
/// is removed, and the answer is false.
bool StagedBuildWaiting(const char* staged, const char* current);

/// Moves `from` to `to`, replacing a file already named `to`. 0 on success, -1 on failure.
int MoveReplacing(const char* from, const char* to);

/// Moves `from` to `to` only when nothing is named `to`; it never replaces. 0 on success, -1 on
/// failure, with both files left as they were.
int MoveNoReplace(const char* from, const char* to);

/// Gives the staged build at `staged` the permission to run that the build at `current` has, so the
/// new launcher can be started like the old one. Where `current` is absent, adds execute permission
/// wherever read permission is set. Best effort, silent; a no-op where files carry no such bits.
void MakeRunnableLike(const char* staged, const char* current);

/// Creates `name` empty, or truncates it, and closes it at once. A failure is ignored.
void WriteMarker(const char* name);
