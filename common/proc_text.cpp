#include "proc_text.h"

#include <stdlib.h>
#include <string.h>

namespace proc_text {

char StatState(const char* text, unsigned long long* start) {
  const char* field = strrchr(text, ')');
  if (field == nullptr || field[1] != ' ' || field[2] == '\0') return 0;
  const char state = field[2];
  // The state is the third field, the start time the 22nd; each step goes to the space before
  // field `next`.
  for (int next = 3; next <= 22 && field != nullptr; ++next) field = strchr(field + 1, ' ');
  if (field == nullptr) return 0;
  *start = strtoull(field + 1, nullptr, 10);
  return state;
}

bool HoldsFlockWrite(const char* text) {
  for (const char* line = text; line != nullptr && *line != '\0';) {
    const char* end = strchr(line, '\n');
    if (strncmp(line, "lock:", 5) == 0) {
      const char* flock = strstr(line, "FLOCK");
      const char* write = strstr(line, "WRITE");
      if (flock != nullptr && write != nullptr &&
          (end == nullptr || (flock < end && write < end))) {
        return true;
      }
    }
    line = end != nullptr ? end + 1 : nullptr;
  }
  return false;
}

size_t WithoutDeletedSuffix(const char* name, size_t len) {
  constexpr size_t kLen = sizeof kDeletedSuffix - 1;
  return len > kLen && memcmp(name + len - kLen, kDeletedSuffix, kLen) == 0 ? len - kLen : len;
}

}  // namespace proc_text
