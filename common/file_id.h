// What tells one file from another on its volume, whatever name it goes by: the device and inode
// number on Linux, the volume serial number and file index on Windows.
#pragma once

#include <string.h>

struct FileId {
  unsigned long long volume = 0, index = 0;
  // As bytes (two integers, no padding): on the 32-bit Windows build, two 64-bit comparisons cost
  // every caller twice the code of a call.
  bool operator==(const FileId& o) const { return memcmp(this, &o, sizeof o) == 0; }
  bool operator!=(const FileId& o) const { return !(*this == o); }
};
