// How Windows compares file names, as both Windows leaves need it: letter case aside, in ASCII.
// Platform-free, so that it is unit-tested on the native build.
#pragma once

namespace name_rules {

/// True when the NUL-terminated names `a` and `b` are one name to Windows as far as ASCII goes:
/// equal but for the case of the letters A to Z. Any other unit (a byte beyond ASCII of an ANSI
/// name, a wide character) must be equal: Windows folds those by its own table, which a name of
/// the contract never needs. `a` and `b` may be of different character types (a wide name against
/// a plain one); a plain name's bytes count as unsigned.
template <typename A, typename B>
bool SameName(const A* a, const B* b) {
  auto folded = [](unsigned long c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
  auto unit = [](auto c) {
    return sizeof c == 1 ? static_cast<unsigned char>(c) : static_cast<unsigned long>(c);
  };
  for (;; ++a, ++b) {
    const unsigned long x = folded(unit(*a)), y = folded(unit(*b));
    if (x != y) return false;
    if (x == 0) return true;
  }
}

}  // namespace name_rules
