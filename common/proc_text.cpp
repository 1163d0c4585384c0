/*
 * Scans /proc text in place, allocating nothing and keeping no state between calls. The name
 * ParseStat yields points into the caller's buffer, which must outlive it. MayBeNamed screens that
 * possibly cut name, while NameIs compares whole ones.
 */
#include "proc_text.h"

#include <stdlib.h>
#include <string.h>

namespace proc_text {

bool ParseStat(const char* text, Stat* out) {
  const char* open = strchr(text, '(');
  const char* field = strrchr(text, ')');
  if (open == nullptr || field == nullptr || field < open || field[1] != ' ' || field[2] == '\0') {
    return false;
  }
  out->name = open + 1;
  out->name_len = static_cast<size_t>(field - open - 1);
  out->state = field[2];
  // The state is the third field, the thread count the 20th, the start time the 22nd; each step
  // goes to the space before field `next`.
  for (int next = 3; next <= 22 && field != nullptr; ++next) {
    field = strchr(field + 1, ' ');
    if (field != nullptr && next == 20) out->threads = strtol(field + 1, nullptr, 10);
  }
  // A line that ends before field 22 fails here, with the name, state and perhaps threads already
  // written to `out`.
  if (field == nullptr) return false;
  out->start = strtoull(field + 1, nullptr, 10);
  return true;
}

bool RealUid(const char* text, long* uid) {
  // The leading newline ties the match to a line's start; strtol stops after the first id listed,
  // the real one.
  const char* line = strstr(text, "\nUid:\t");
  if (line == nullptr) return false;
  char* end;
  *uid = strtol(line + 6, &end, 10);
  return end != line + 6;
}

bool HoldsFlockWrite(const char* text) {
  for (const char* line = text; line != nullptr && *line != '\0';) {
    const char* end = strchr(line, '\n');
    if (strncmp(line, "lock:", 5) == 0) {
      // strstr can run past this line, so a hit counts only before `end`: a later line's words
      // must not pass for this lock's.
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
  // The strict > keeps a bare suffix whole; "a (deleted)", 11 bytes, becomes 1.
  return len > kLen && memcmp(name + len - kLen, kDeletedSuffix, kLen) == 0 ? len - kLen : len;
}

int NameIs(const LauncherNames& names, const char* name, size_t len) {
  int match = 0;
  if (len == names.own_len && memcmp(name, names.own, len) == 0) match |= kOwnName;
  if (names.target != nullptr && len == names.target_len && memcmp(name, names.target, len) == 0) {
    match |= kTargetName;
  }
  return match;
}

bool MayBeNamed(const LauncherNames& names, const char* name, size_t len) {
  auto starts = [&](const char* whole, size_t whole_len) {
    // A 25-byte "Korvanix Launcher 2.0.exe" is compared as "Korvanix Launch", so other names with
    // that start match too.
    const size_t n = whole_len < kProcessNameMax ? whole_len : kProcessNameMax;
    return len == n && memcmp(name, whole, n) == 0;
  };
  return starts(names.own, names.own_len) ||
         (names.target != nullptr && starts(names.target, names.target_len));
}

}  // namespace proc_text
