// The file work of an update run: existence tests, the moves, the completion marker, and the
// directory syncs that put them on disk in order.
#pragma once

#include "common/file_id.h"

/// True when `name` exists and is not a directory. A name whose attributes cannot be read counts as
/// absent.
bool FileExists(const char* name);

/// True when the install and each of `names` that exists are the run's to act on. Linux: no user
/// but the run's own and root can add, remove or rename a name in the current directory (its
/// owner, mode and access ACL, as trust_rules judges them); and each name, and the file it leads to
/// (a symbolic link's target), is the run's user's or root's, a file of root's with other hard
/// links only in a directory of root's (trust_rules::ActsOn). Windows: each name is the file it
/// names, in this directory, and no link to a file elsewhere (a reparse point, or under Wine a
/// Unix symbolic link, which opens as the file behind it); owners are not asked. False too where
/// the directory or a name cannot be looked at.
bool InstallIsOurs(const char* const* names, int count);

/// The identity of the file `name` leads to; false when there is none, or (Linux) when the name or
/// that file is not the run's to act on, as for InstallIsOurs.
bool FileIdentity(const char* name, FileId* id);

/// Finishes a move that a run cut short left half done. Where a move can leave one file under two
/// names (the link fallback of MoveNoReplace), the executable `current` sharing its file with
/// `staged` or `backup` means that the move onto `current` went through: the source name is
/// dropped. Only a name whose file is also under `current` is ever removed.
void FinishInterruptedMove(const char* staged, const char* current, const char* backup);

/// False when the current directory's volume says it has no free space at all. A move there can
/// need room for its name (a FAT or exFAT directory grows by a cluster), and a swap whose replacing
/// move failed for room would find none for the restore either. Where the volume cannot be asked,
/// true.
bool VolumeHasRoom();

/// Moves `from` to `to`, replacing an older file named `to`, only while `from` leads to the file
/// `expected` names (with none expected, never), and except, on Linux, where `to` is a file that
/// `from` or `keep` is a symbolic link to: replacing it would lose the build that name stands for
/// (Windows ignores `keep`: a rename there moves the link itself, never the file behind it). False
/// on failure, and where `from` and `to` are one file (a rename between them changes no name).
bool MoveReplacing(const char* from, const char* to, const char* keep, const FileId* expected);

/// Moves `from` to `to` only when nothing is named `to`; it never replaces. False on failure, with
/// both files left as they were.
bool MoveNoReplace(const char* from, const char* to);

/// Creates `name` empty, or truncates it, and closes it at once; a `name` that is one of several
/// hard links of a file is replaced by a new empty file instead, so that no other name's content
/// changes. False when no empty file of its own is under `name` afterwards (a read-only file or
/// directory, a link, a directory or a FIFO under the name).
bool WriteMarker(const char* name);

/// Makes the name changes made so far in the current directory durable. Best effort, silent.
/// Windows: nothing (NTFS logs its name changes in order; on FAT each move flushes its own).
void SyncDirectory();
