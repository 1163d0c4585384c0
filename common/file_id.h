// What tells one file from another on its volume, whatever name it goes by: the device and inode
// number on Linux, the volume serial number and file index on Windows.
#pragma once

struct FileId {
  unsigned long long volume = 0, index = 0;
  bool operator==(const FileId& o) const { return volume == o.volume && index == o.index; }
  bool operator!=(const FileId& o) const { return !(*this == o); }
};
