// Where a path's last name starts and how much of it names that name's directory, as each
// platform spells paths, the root keeping its separator. Platform-free, so that both are
// unit-tested on the native build; each leaf uses its own.
#pragma once

#include <stddef.h>

namespace path_rules {

/// Where the last name of `path` (`length` units) starts: after the last `separator`, 0 when there
/// is none before it.
template <typename Char>
size_t NameOffset(const Char* path, size_t length, Char separator) {
  while (length > 0 && path[length - 1] != separator) --length;
  return length;
}

/// Linux: how many bytes of `path` name the directory of the name that starts at `base` (> 0): all
/// but the slash before the name, except the root's own ("/").
inline size_t LinuxDirectoryLength(size_t base) { return base == 1 ? 1 : base - 1; }

/// Windows: how many units of `path`, with backslashes as GetFinalPathNameByHandleW ("\\?\C:\d\n")
/// and QueryFullProcessImageNameW ("C:\d\n") give them, name the directory of the name that
/// starts at `base` (> 0): all but the backslash before the name, except a root's, which is part
/// of its name: a drive's ("C:\", "\\?\C:\"; "C:" alone is the drive's current directory, and
/// "\\?\C:" the volume, no directory), a volume's ("\\?\Volume{...}\"), a share's
/// ("\\server\share\", "\\?\UNC\server\share\") and the current drive's ("\").
/// (Out of line: one copy serves every caller of update.exe.)
template <typename Char>
[[gnu::noinline]] size_t WindowsDirectoryLength(const Char* path, size_t base) {
  const size_t end = base - 1;  // the backslash before the name
  if (end == 0 || path[end - 1] == ':') return base;
  // A path from "\\" names a root with three backslashes before its name's ("\\server\share",
  // "\\?\Volume{...}"), or five behind "\\?\UNC\" ("\\?\UNC\server\share").
  size_t separators = 0;
  for (size_t i = 0; i < end; ++i) separators += path[i] == '\\' ? 1 : 0;
  const bool unc = end > 7 && path[2] == '?' && path[4] == 'U' && path[5] == 'N' &&
                   path[6] == 'C' && path[7] == '\\';
  return path[0] == '\\' && path[1] == '\\' && separators == (unc ? 5u : 3u) ? base : end;
}

}  // namespace path_rules
