// Whether a staged build is a program this machine can start, from the headers a loader reads.
#pragma once

#include <stdint.h>

/// A file open for reading, as the file steps of the same platform hold it: its descriptor
/// (POSIX) or HANDLE (Windows), and its size in bytes.
struct FileToCheck {
  intptr_t handle;
  unsigned long long size;
};

/// True when `file` is a program this machine can start. POSIX: a script ("#!"), or an ELF
/// executable of this machine's class, byte order and architecture whose loadable segments all lie
/// in the file and whose program interpreter exists. Windows: an MZ header pointing inside the file
/// at "PE\0\0", an executable image that is no DLL, built for a machine this Windows runs, with
/// the optional header that machine needs, and every section's data inside the file. Only the
/// headers are read, whatever the file's size, and nothing a loader ignores is checked (a
/// checksum, data after the sections such as an Authenticode signature). What an error page, a
/// download cut short or another machine's build fails here would fail at its start instead, after
/// the previous build had been moved aside.
bool IsProgramForThisMachine(const FileToCheck& file);
