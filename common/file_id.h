// What tells one file from another on its volume, whatever name it goes by: the device and inode
// number on Linux, the volume serial number and file index on Windows.
#pragma once

struct FileId {
  unsigned long long volume = 0, index = 0;
  // Identities are compared with SameFile only: equal bytes are not the rule on Windows.
  bool operator==(const FileId&) const = delete;
  bool operator!=(const FileId&) const = delete;
};

/// True when `a` and `b` are one file: the same index on the same volume, a volume of 0 matching
/// any. Wine answers a volume serial number of 0 at times (a volume it could not ask then), for a
/// file it answered in full a moment before: the file index alone then tells the file. No Linux
/// file system has device 0.
// Out of line: update.exe compares identities in many places, and its 16 KiB hold one copy.
[[gnu::noinline]] inline bool SameFile(const FileId& a, const FileId& b) {
  return a.index == b.index && (a.volume == b.volume || a.volume == 0 || b.volume == 0);
}
