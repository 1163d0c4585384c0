// What the Linux leaves read from /proc, parsed as pure logic: a process's stat line, an open
// file's fdinfo, and the suffix the kernel adds to the name of a file that is gone.
#pragma once

#include <stddef.h>

namespace proc_text {

/// The state letter of a /proc/PID/stat line (`text`, NUL-terminated) and, in `start`, the
/// process's start time (the 22nd field); 0 when the line cannot be read so. The name in
/// parentheses may hold anything, ")" and spaces included: the fields follow its last ")".
char StatState(const char* text, unsigned long long* start);

/// True when a /proc/PID/fdinfo/FD text (NUL-terminated) lists a flock write lock held by that
/// open file description itself ("lock:\t1: FLOCK  ADVISORY  WRITE ...").
bool HoldsFlockWrite(const char* text);

/// The suffix the kernel adds to the exe link of a process whose file was deleted or replaced.
inline constexpr char kDeletedSuffix[] = " (deleted)";

/// The length of `name` (`len` bytes) without kDeletedSuffix at its end, or `len` when it has none
/// (or is nothing but the suffix).
size_t WithoutDeletedSuffix(const char* name, size_t len);

}  // namespace proc_text
