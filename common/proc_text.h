// What the Linux leaves read from /proc, parsed as pure logic: a process's stat line, an open
// file's fdinfo, and which of the launcher's names a process's exe link shows, the suffix the
// kernel adds to the name of a file that is gone aside.
#pragma once

#include <stddef.h>

namespace proc_text {

/// What a /proc/PID/stat line tells of its process.
struct Stat {
  char state = 0;                // the state letter: 'R', 'S', 'Z', ...
  unsigned long long start = 0;  // the start time (the 22nd field)
  long threads = 0;              // how many threads it runs (the 20th field)
  const char* name = nullptr;    // the name in parentheses (the kernel's "comm"), not terminated
  size_t name_len = 0;
};

/// Parses a /proc/PID/stat line (`text`, NUL-terminated) into `out`, whose name points into
/// `text`. False when the line cannot be read so. The name in parentheses may hold anything, ")"
/// and spaces included: the fields follow its last ")".
bool ParseStat(const char* text, Stat* out);

/// The longest name the kernel keeps for a process (TASK_COMM_LEN less its NUL): the start of the
/// name of the file it runs, as the exec named it, unless the process renamed itself.
inline constexpr size_t kProcessNameMax = 15;

/// The real user id on the "Uid:" line of a /proc/PID/status text (NUL-terminated) into `uid`;
/// false when there is none.
bool RealUid(const char* text, long* uid);

/// True when a /proc/PID/fdinfo/FD text (NUL-terminated) lists a flock write lock held by that
/// open file description itself ("lock:\t1: FLOCK  ADVISORY  WRITE ...").
bool HoldsFlockWrite(const char* text);

/// The suffix the kernel adds to the exe link of a process whose file was deleted or replaced.
inline constexpr char kDeletedSuffix[] = " (deleted)";

/// The length of `name` (`len` bytes) without kDeletedSuffix at its end, or `len` when it has none
/// (or is nothing but the suffix).
size_t WithoutDeletedSuffix(const char* name, size_t len);

/// The names a process of this install's launcher can show: the launcher's own, and where that
/// is a symbolic link, its target's (the kernel resolves the link), none when `target` is null.
struct LauncherNames {
  const char* own;
  size_t own_len;
  const char* target;
  size_t target_len;
};

/// Which of `names` the name `name` (`len` bytes) is: kOwnName, kTargetName, both (a link to a
/// file of the launcher's name elsewhere), or 0.
inline constexpr int kOwnName = 1, kTargetName = 2;
int NameIs(const LauncherNames& names, const char* name, size_t len);

/// True when a process's name in its stat line (`name`, `len` bytes: the start of the name of the
/// file it runs, cut at kProcessNameMax) may be one of `names`. This compare is all most processes
/// of the machine cost.
bool MayBeNamed(const LauncherNames& names, const char* name, size_t len);

/// Which of `names` the last part of a process's exe link (`name`, `len` bytes) names, as
/// NameIs. A name ending in kDeletedSuffix is the kernel's mark of a file whose name went, and is
/// read without it, unless `suffixed_name_runs()` (asked only then) says the name with the suffix
/// leads to the running file: a file can be named "Korvanix Launcher 2.0.exe (deleted)" too.
template <typename SuffixedNameRuns>
int ExeLinkNames(const LauncherNames& names, const char* name, size_t len,
                 SuffixedNameRuns suffixed_name_runs) {
  const int whole = NameIs(names, name, len);
  const size_t kept = WithoutDeletedSuffix(name, len);
  if (kept == len) return whole;
  const int stripped = NameIs(names, name, kept);
  return stripped != 0 && !suffixed_name_runs() ? stripped : whole;
}

}  // namespace proc_text
