// The platform-neutral parsers on headers and /proc texts built here and mutated field by field,
// with no file, no process and no Wine: the ELF and PE checks the staged build goes through, the
// stat line the end of a launcher is read from, an fdinfo's lock lines, the deleted-name suffix,
// Windows' comparison of names, the directory of a path on each platform, and the one comparison of
// file identities.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "common/file_id.h"
#include "common/name_rules.h"
#include "common/path_rules.h"
#include "common/proc_text.h"
#include "update/program_headers.h"

namespace {

using Bytes = std::vector<unsigned char>;

void Put(Bytes& b, size_t at, unsigned long long v, int n, bool little = true) {
  if (b.size() < at + n) b.resize(at + n);
  for (int i = 0; i < n; ++i)
    b[at + (little ? i : n - 1 - i)] = static_cast<unsigned char>(v >> 8 * i);
}

bool ReadBytes(void* context, unsigned long long offset, void* out, size_t n) {
  const auto& b = *static_cast<const Bytes*>(context);
  if (offset > b.size() || n > b.size() - offset) return false;
  memcpy(out, b.data() + offset, n);
  return true;
}

headers::Reader ReaderOf(const Bytes& b) { return {ReadBytes, const_cast<Bytes*>(&b), b.size()}; }

constexpr headers::ElfMachine kX64 = {2, 1, 62}, kI386 = {1, 1, 3}, kBigEndian64 = {2, 2, 21};

// A program as a linker writes one: the ELF header, its program headers right after it (one
// PT_LOAD over the whole file, one PT_INTERP), the interpreter's name, then the code.
Bytes Elf(const headers::ElfMachine& m, size_t size = 8192) {
  const bool wide = m.elf_class == 2, little = m.data == 1;
  const size_t eh = wide ? 64 : 52, ph = wide ? 56 : 32, word = wide ? 8 : 4;
  Bytes b(size);
  memcpy(b.data(), "\177ELF", 4);
  b[4] = m.elf_class;
  b[5] = m.data;
  b[6] = 1;
  Put(b, 16, 3, 2, little);  // ET_DYN
  Put(b, 18, m.machine, 2, little);
  Put(b, wide ? 32 : 28, eh, word, little);  // e_phoff
  Put(b, wide ? 54 : 42, ph, 2, little);     // e_phentsize
  Put(b, wide ? 56 : 44, 2, 2, little);      // e_phnum
  const size_t interp_at = eh + 2 * ph;
  const char kInterp[] = "/lib/ld.so";
  memcpy(b.data() + interp_at, kInterp, sizeof kInterp);
  auto phdr = [&](size_t i, unsigned type, size_t offset, size_t filesz) {
    const size_t at = eh + i * ph;
    Put(b, at, type, 4, little);
    Put(b, at + (wide ? 8 : 4), offset, word, little);
    Put(b, at + (wide ? 32 : 16), filesz, word, little);
  };
  phdr(0, 1, 0, size);
  phdr(1, 3, interp_at, sizeof kInterp);
  return b;
}

bool ElfCheck(const Bytes& b, const headers::ElfMachine& m, std::string* interp = nullptr,
              size_t head = 4096) {
  char name[64];
  const bool ok = headers::IsElfProgramFor(b.data(), std::min(head, b.size()), ReaderOf(b), m, name,
                                           sizeof name);
  if (interp != nullptr) *interp = name;
  return ok;
}

TEST(ElfHeaders, AProgramForTheMachineInEachClassAndByteOrder) {
  for (const auto& m : {kX64, kI386, kBigEndian64}) {
    std::string interp;
    EXPECT_TRUE(ElfCheck(Elf(m), m, &interp)) << int(m.machine);
    EXPECT_EQ(interp, "/lib/ld.so");
  }
}

TEST(ElfHeaders, HeadersPastTheFirstReadAreReadThroughTheReader) {
  // Only the ELF header in hand: the program headers and the interpreter come from the reader.
  std::string interp;
  EXPECT_TRUE(ElfCheck(Elf(kX64), kX64, &interp, 64));
  EXPECT_EQ(interp, "/lib/ld.so");
}

// Where Elf() puts each field, in either class.
struct ElfLayout {
  explicit ElfLayout(const headers::ElfMachine& m) : wide(m.elf_class == 2) {}
  bool wide;
  size_t eh() const { return wide ? 64 : 52; }
  size_t ph() const { return wide ? 56 : 32; }
  int word() const { return wide ? 8 : 4; }
  size_t phoff() const { return wide ? 32 : 28; }
  size_t phentsize() const { return wide ? 54 : 42; }
  size_t phnum() const { return wide ? 56 : 44; }
  size_t p_offset(size_t i) const { return eh() + i * ph() + (wide ? 8 : 4); }
  size_t p_filesz(size_t i) const { return eh() + i * ph() + (wide ? 32 : 16); }
  size_t interp() const { return eh() + 2 * ph(); }
};

TEST(ElfHeaders, EachMutationThatNoLoaderRunsIsRefused) {
  using L = ElfLayout;
  const struct {
    const char* what;
    std::function<void(Bytes&, const L&)> mutate;
  } rows[] = {
      {"no magic", [](Bytes& b, const L&) { b[1] = 'X'; }},
      {"another class", [](Bytes& b, const L& l) { b[4] = l.wide ? 1 : 2; }},
      {"another byte order", [](Bytes& b, const L&) { b[5] = 2; }},
      {"an unknown version", [](Bytes& b, const L&) { b[6] = 0; }},
      {"a relocatable object", [](Bytes& b, const L&) { Put(b, 16, 1, 2); }},
      {"a core dump", [](Bytes& b, const L&) { Put(b, 16, 4, 2); }},
      {"another machine (AArch64)", [](Bytes& b, const L&) { Put(b, 18, 183, 2); }},
      {"program headers of another size",
       [](Bytes& b, const L& l) { Put(b, l.phentsize(), l.ph() + 8, 2); }},
      {"no program header", [](Bytes& b, const L& l) { Put(b, l.phnum(), 0, 2); }},
      {"PN_XNUM program headers", [](Bytes& b, const L& l) { Put(b, l.phnum(), 0xffff, 2); }},
      {"program headers past the end",
       [](Bytes& b, const L& l) { Put(b, l.phoff(), 8190, l.word()); }},
      {"a load past the end (cut short)",
       [](Bytes& b, const L& l) { Put(b, l.p_filesz(0), 8193, l.word()); }},
      {"no load at all", [](Bytes& b, const L& l) { Put(b, l.eh(), 6, 4); }},
      {"an interpreter name without its NUL",
       [](Bytes& b, const L& l) { b[l.interp() + 10] = 'x'; }},
      {"an interpreter name past the end",
       [](Bytes& b, const L& l) { Put(b, l.p_offset(1), 8190, l.word()); }},
      {"an interpreter name too long",
       [](Bytes& b, const L& l) { Put(b, l.p_filesz(1), 65, l.word()); }},
      {"an interpreter name of one byte",
       [](Bytes& b, const L& l) { Put(b, l.p_filesz(1), 1, l.word()); }},
  };
  for (const auto& m : {kX64, kI386}) {
    ASSERT_TRUE(ElfCheck(Elf(m), m));
    for (const auto& row : rows) {
      Bytes b = Elf(m);
      row.mutate(b, ElfLayout(m));
      EXPECT_FALSE(ElfCheck(b, m)) << row.what << ", class " << int(m.elf_class);
    }
  }
}

TEST(ElfHeaders, TooShortForItsHeaderAndCutShortAreRefused) {
  const Bytes whole = Elf(kX64);
  for (size_t size : {0, 4, 63, 200, 8191}) {
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(size));
    EXPECT_FALSE(ElfCheck(cut, kX64)) << size << " bytes";
  }
}

TEST(ElfHeaders, AStaticProgramNamesNoInterpreter) {
  Bytes b = Elf(kX64);
  Put(b, 64 + 56, 4, 4);  // the PT_INTERP becomes a PT_NOTE
  std::string interp = "unset";
  EXPECT_TRUE(ElfCheck(b, kX64, &interp));
  EXPECT_EQ(interp, "");
}

// A PE image as MinGW links one: the DOS header pointing at 0x80, the NT headers, an optional
// header of the machine's kind, two sections with their data in the file.
Bytes Pe(unsigned machine = 0x14c, size_t size = 4096) {
  const bool pe32 = machine == 0x14c;
  Bytes b(size);
  b[0] = 'M';
  b[1] = 'Z';
  Put(b, 0x3c, 0x80, 4);
  memcpy(b.data() + 0x80, "PE\0\0", 4);
  Put(b, 0x84, machine, 2);
  Put(b, 0x86, 2, 2);                 // sections
  Put(b, 0x94, pe32 ? 224 : 240, 2);  // SizeOfOptionalHeader
  Put(b, 0x96, 0x0102, 2);            // EXECUTABLE_IMAGE | 32BIT_MACHINE
  Put(b, 0x98, pe32 ? 0x10b : 0x20b, 2);
  const size_t table = 0x98 + (pe32 ? 224 : 240);
  for (int i = 0; i < 2; ++i) {
    Put(b, table + 40 * i + 16, 512, 4);             // SizeOfRawData
    Put(b, table + 40 * i + 20, 1024 + 512 * i, 4);  // PointerToRawData
  }
  return b;
}

bool RunsI386AndX64(unsigned short machine) { return machine == 0x14c || machine == 0x8664; }
bool RunsI386(unsigned short machine) { return machine == 0x14c; }

TEST(PeHeaders, AProgramForAMachineThisWindowsRuns) {
  EXPECT_TRUE(headers::IsPeProgramFor(ReaderOf(Pe()), RunsI386));
  EXPECT_TRUE(headers::IsPeProgramFor(ReaderOf(Pe(0x8664)), RunsI386AndX64));
  EXPECT_FALSE(headers::IsPeProgramFor(ReaderOf(Pe(0x8664)), RunsI386)) << "x64 on 32-bit";
  EXPECT_FALSE(headers::IsPeProgramFor(ReaderOf(Pe(0xaa64)), RunsI386AndX64)) << "ARM64";
}

TEST(PeHeaders, EachMutationThatNoLoaderRunsIsRefused) {
  const size_t table = 0x98 + 224;
  const struct {
    const char* what;
    std::function<void(Bytes&)> mutate;
  } rows[] = {
      {"no MZ", [](Bytes& b) { b[1] = 'X'; }},
      {"e_lfanew negative", [](Bytes& b) { Put(b, 0x3c, 0x80000080u, 4); }},
      {"e_lfanew past the end", [](Bytes& b) { Put(b, 0x3c, 4090, 4); }},
      {"no PE signature", [](Bytes& b) { b[0x81] = 'X'; }},
      {"not an executable image", [](Bytes& b) { Put(b, 0x96, 0x0100, 2); }},
      {"a DLL", [](Bytes& b) { Put(b, 0x96, 0x2102, 2); }},
      {"a PE32+ header on i386", [](Bytes& b) { Put(b, 0x98, 0x20b, 2); }},
      {"an optional header short of its data directories", [](Bytes& b) { Put(b, 0x94, 95, 2); }},
      {"97 sections", [](Bytes& b) { Put(b, 0x86, 97, 2); }},
      {"a section table past the end", [](Bytes& b) { Put(b, 0x86, 96, 2); }},
      {"a section's data past the end (cut short)",
       [table](Bytes& b) { Put(b, table + 40 + 20, 4000, 4); }},
      {"a section's data larger than the file",
       [table](Bytes& b) { Put(b, table + 16, 0xfffffff0u, 4); }},
  };
  for (const auto& row : rows) {
    Bytes b = Pe();
    row.mutate(b);
    EXPECT_FALSE(headers::IsPeProgramFor(ReaderOf(b), RunsI386)) << row.what;
  }
}

TEST(PeHeaders, WhatTheLoaderIgnoresIsNotChecked) {
  Bytes b = Pe(0x14c, 8192);         // data after the sections, as a signature is
  Put(b, 0x98 + 64, 0xdeadbeef, 4);  // a wrong CheckSum
  EXPECT_TRUE(headers::IsPeProgramFor(ReaderOf(b), RunsI386));
  Bytes empty_section = Pe();
  Put(empty_section, 0x98 + 224 + 20, 0xffffff00u, 4);  // no raw data: its pointer is not read
  Put(empty_section, 0x98 + 224 + 16, 0, 4);
  EXPECT_TRUE(headers::IsPeProgramFor(ReaderOf(empty_section), RunsI386));
}

TEST(ProcText, StatLineStateAndStartTime) {
  proc_text::Stat stat;
  ASSERT_TRUE(proc_text::ParseStat(
      "42 (Korvanix Launcher 2.0.exe) S 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 "
      "1 0 123456 1000 100",
      &stat));
  EXPECT_EQ(stat.state, 'S');
  EXPECT_EQ(stat.start, 123456u);
  // A name that holds ") Z " and spaces: the fields follow the last ")".
  ASSERT_TRUE(
      proc_text::ParseStat("7 (a) Z (b) R 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99 0 0", &stat));
  EXPECT_EQ(stat.state, 'R');
  EXPECT_EQ(stat.start, 99u);
  for (const char* bad : {"", "7 a R 1", "7 (a)", "7 (a)R 1", "7 (a) Z 1 2 3"}) {
    EXPECT_FALSE(proc_text::ParseStat(bad, &stat)) << bad;
  }
}

TEST(ProcText, StatLineNameAndThreads) {
  proc_text::Stat stat;
  // A leader that has ended while two threads run on.
  ASSERT_TRUE(proc_text::ParseStat(
      "42 (Korvanix Launch) Z 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 3 0 123456 0 0", &stat));
  EXPECT_EQ(std::string(stat.name, stat.name_len), "Korvanix Launch");
  EXPECT_EQ(stat.state, 'Z');
  EXPECT_EQ(stat.threads, 3);
  EXPECT_EQ(stat.start, 123456u);
  ASSERT_TRUE(proc_text::ParseStat("7 () R 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99 0 0", &stat));
  EXPECT_EQ(stat.name_len, 0u);
  EXPECT_EQ(stat.threads, 1);
  EXPECT_FALSE(proc_text::ParseStat("7 )( R 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99", &stat));
}

TEST(ProcText, StatusRealUid) {
  long uid = -1;
  EXPECT_TRUE(proc_text::RealUid("Name:\tx\nUmask:\t0022\nUid:\t1000\t0\t0\t0\nGid:\t1\n", &uid));
  EXPECT_EQ(uid, 1000);
  for (const char* bad : {"", "Uid:\t5\n", "Name:\tx\nUid:\t\n"}) {
    EXPECT_FALSE(proc_text::RealUid(bad, &uid)) << bad;
  }
}

TEST(ProcText, FdinfoLockLines) {
  EXPECT_TRUE(proc_text::HoldsFlockWrite(
      "pos:\t0\nflags:\t02100000\nmnt_id:\t29\nino:\t5\nlock:\t1: FLOCK  ADVISORY  WRITE 9 "
      "00:1a:5 0 EOF\n"));
  EXPECT_FALSE(proc_text::HoldsFlockWrite("pos:\t0\nflags:\t02100000\n"));
  EXPECT_FALSE(proc_text::HoldsFlockWrite("lock:\t1: FLOCK  ADVISORY  READ 9 00:1a:5 0 EOF\n"));
  EXPECT_FALSE(proc_text::HoldsFlockWrite("lock:\t1: POSIX  ADVISORY  WRITE 9 00:1a:5 0 EOF\n"));
  // A write lock of one kind and a flock of another, on two lines, are no flock write lock.
  EXPECT_FALSE(proc_text::HoldsFlockWrite(
      "lock:\t1: POSIX  ADVISORY  WRITE 9 00:1a:5 0 EOF\nlock:\t2: FLOCK  ADVISORY  READ 9 "
      "00:1a:5 0 EOF\n"));
  EXPECT_TRUE(proc_text::HoldsFlockWrite("lock:\t1: FLOCK  ADVISORY  WRITE 9 00:1a:5 0 EOF"));
}

TEST(ProcText, DeletedSuffix) {
  const struct {
    const char* name;
    size_t kept;
  } rows[] = {
      {"Korvanix Launcher 2.0.exe (deleted)", 25},
      {"Korvanix Launcher 2.0.exe", 25},
      {" (deleted)", 10},  // nothing but the suffix: a name of its own
      {"x (deleted) (deleted)", 11},
      {"", 0},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(proc_text::WithoutDeletedSuffix(row.name, strlen(row.name)), row.kept) << row.name;
  }
}

// Which of the launcher's names an exe link shows: its own or its link target's, exactly, with
// the kernel's suffix of a name that went taken off unless the suffixed name is the running file
// (asked only where taking it off would make a match).
TEST(ProcText, ExeLinkNames) {
  using proc_text::kOwnName;
  using proc_text::kTargetName;
  const char own[] = "Korvanix Launcher 2.0.exe";
  const struct {
    const char* target;  // the launcher's name is a link to a file of this name, or none
    const char* name;    // the exe link's last part
    bool suffixed_name_runs;
    int names;
    bool asked;
  } rows[] = {
      {nullptr, "Korvanix Launcher 2.0.exe", false, kOwnName, false},
      {nullptr, "Korvanix Launcher 2.0.exe (deleted)", false, kOwnName, true},
      {nullptr, "Korvanix Launcher 2.0.exe (deleted)", true, 0, true},  // a name of its own
      {nullptr, "korvanix launcher 2.0.exe", false, 0, false},          // case counts on Linux
      {nullptr, "Korvanix Launcher 2.0.ex", false, 0, false},
      {nullptr, "Korvanix Launcher 2.0.exe.bak", false, 0, false},
      {nullptr, "other (deleted)", false, 0, false},
      {nullptr, " (deleted)", false, 0, false},
      {"real.exe", "real.exe", false, kTargetName, false},
      {"real.exe", "real.exe (deleted)", false, kTargetName, true},
      {"real.exe", "Korvanix Launcher 2.0.exe", false, kOwnName, false},
      {own, "Korvanix Launcher 2.0.exe", false, kOwnName | kTargetName, false},
      // A target named with the suffix, running: the whole name is the target's.
      {"Korvanix Launcher 2.0.exe (deleted)", "Korvanix Launcher 2.0.exe (deleted)", true,
       kTargetName, true},
      {"Korvanix Launcher 2.0.exe (deleted)", "Korvanix Launcher 2.0.exe (deleted)", false,
       kOwnName, true},
  };
  for (const auto& row : rows) {
    const proc_text::LauncherNames names{own, strlen(own), row.target,
                                         row.target ? strlen(row.target) : 0};
    bool asked = false;
    const int got = proc_text::ExeLinkNames(names, row.name, strlen(row.name), [&] {
      asked = true;
      return row.suffixed_name_runs;
    });
    EXPECT_EQ(got, row.names) << row.name << " / " << (row.target ? row.target : "-");
    EXPECT_EQ(asked, row.asked) << row.name;
  }
}

// A process's stat name is the first 15 bytes of the name it was started by: anything else, or a
// name cut elsewhere, is no process of the launcher.
TEST(ProcText, StatNameMayBeALauncherName) {
  const char own[] = "Korvanix Launcher 2.0.exe";
  const proc_text::LauncherNames alone{own, strlen(own), nullptr, 0};
  const proc_text::LauncherNames linked{own, strlen(own), "real.exe", 8};
  const struct {
    const proc_text::LauncherNames& names;
    const char* stat_name;
    bool may;
  } rows[] = {
      {alone, "Korvanix Launch", true},   {alone, "Korvanix Launc", false},
      {alone, "Korvanix Launche", false}, {alone, "real.exe", false},
      {linked, "real.exe", true},         {linked, "real.ex", false},
      {linked, "Korvanix Launch", true},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(proc_text::MayBeNamed(row.names, row.stat_name, strlen(row.stat_name)), row.may)
        << row.stat_name;
  }
}

// Windows' names ignore the case of ASCII letters and nothing else, between a wide final path's
// name and a plain name too.
TEST(NameRules, SameNameFoldsOnlyAsciiLetters) {
  using name_rules::SameName;
  const struct {
    const char* a;
    const char* b;
    bool same;
  } kRows[] = {
      {"Korvanix Launcher 2.0.exe", "Korvanix Launcher 2.0.exe", true},
      {"KORVANIX LAUNCHER 2.0.EXE", "korvanix launcher 2.0.exe", true},
      {"KORVAN~1.EXE", "korvan~1.exe", true},
      {"Korvanix Launcher 2.0.exe", "Korvanix Launcher 2.0.ex", false},  // a prefix is no match
      {"Korvanix Launcher 2.0.ex", "Korvanix Launcher 2.0.exe", false},
      {"", "", true},
      {"[", "{", false},        // 0x5B and 0x7B: one apart by case's 0x20, not letters
      {"@", "`", false},        // around the letters' range
      {"\xc4", "\xe4", false},  // beyond ASCII: Windows' own table, never folded here
      {"\xc4", "\xc4", true},
  };
  for (const auto& row : kRows) {
    EXPECT_EQ(SameName(row.a, row.b), row.same) << row.a << " / " << row.b;
    EXPECT_EQ(SameName(row.b, row.a), row.same) << row.b << " / " << row.a;
  }
  EXPECT_TRUE(SameName(L"launcher.BIN", "Launcher.bin"));
  EXPECT_FALSE(SameName(L"Launcher.bin\u00e9", "Launcher.bin\xc3"));
  EXPECT_FALSE(SameName(L"done", "done.new"));
}

// One file is the same index on the same volume; Wine's volume serial of 0, which it answers at
// times for a file it answered in full a moment before, matches any volume, never another index.
TEST(FileIds, SameFileLetsAVolumeOfZeroMatchAny) {
  const struct {
    FileId a, b;
    bool same;
  } kRows[] = {
      {{7, 42}, {7, 42}, true},
      {{7, 42}, {7, 43}, false},
      {{7, 42}, {8, 42}, false},
      {{0, 42}, {7, 42}, true},
      {{7, 42}, {0, 42}, true},
      {{0, 42}, {0, 42}, true},
      {{0, 42}, {7, 43}, false},
      {{0x1234567800000000ull, 1}, {0x12345678ull, 1}, false},  // each half of a 64-bit serial
      {{5, 0x100000000ull}, {5, 0}, false},                     // and of a 64-bit index
  };
  for (const auto& row : kRows) {
    EXPECT_EQ(SameFile(row.a, row.b), row.same)
        << row.a.volume << ":" << row.a.index << " / " << row.b.volume << ":" << row.b.index;
    EXPECT_EQ(SameFile(row.b, row.a), row.same);
  }
}

// The directory a name's path gives, root or not: on Linux "/" stays, on Windows each kind of
// root keeps its backslash ("\\?\C:" is the volume itself, "C:" the drive's current directory).
TEST(PathRules, TheDirectoryOfANameKeepsItsRoot) {
  const struct {
    const char* path;
    const char* directory;
  } kLinux[] = {
      {"/Korvanix Launcher 2.0.exe", "/"},
      {"/opt/Korvanix Launcher 2.0.exe", "/opt"},
      {"/opt/korvanix/Korvanix Launcher 2.0.exe", "/opt/korvanix"},
      {"opt/Korvanix Launcher 2.0.exe", "opt"},
  };
  for (const auto& row : kLinux) {
    const size_t base = path_rules::NameOffset(row.path, strlen(row.path), '/');
    ASSERT_GT(base, 0u) << row.path;
    EXPECT_EQ(std::string(row.path, path_rules::LinuxDirectoryLength(base)), row.directory);
    EXPECT_STREQ(row.path + base, "Korvanix Launcher 2.0.exe");
  }
  const struct {
    const wchar_t* path;
    const wchar_t* directory;
  } kWindows[] = {
      {L"\\\\?\\C:\\Korvanix Launcher 2.0.exe", L"\\\\?\\C:\\"},
      {L"\\\\?\\C:\\Games\\Korvanix Launcher 2.0.exe", L"\\\\?\\C:\\Games"},
      {L"\\\\?\\Z:\\tmp\\install\\Korvanix Launcher 2.0.exe", L"\\\\?\\Z:\\tmp\\install"},
      {L"C:\\Korvanix Launcher 2.0.exe", L"C:\\"},
      {L"C:\\Games\\Korvanix Launcher 2.0.exe", L"C:\\Games"},
      {L"\\Korvanix Launcher 2.0.exe", L"\\"},
      {L"\\Games\\Korvanix Launcher 2.0.exe", L"\\Games"},
      {L"\\\\server\\share\\Korvanix Launcher 2.0.exe", L"\\\\server\\share\\"},
      {L"\\\\server\\share\\Games\\Korvanix Launcher 2.0.exe", L"\\\\server\\share\\Games"},
      {L"\\\\?\\UNC\\server\\share\\Korvanix Launcher 2.0.exe", L"\\\\?\\UNC\\server\\share\\"},
      {L"\\\\?\\UNC\\server\\share\\Games\\Korvanix Launcher 2.0.exe",
       L"\\\\?\\UNC\\server\\share\\Games"},
      {L"\\\\?\\Volume{5e4f}\\Korvanix Launcher 2.0.exe", L"\\\\?\\Volume{5e4f}\\"},
      {L"\\\\?\\Volume{5e4f}\\Games\\Korvanix Launcher 2.0.exe", L"\\\\?\\Volume{5e4f}\\Games"},
      {L"\\\\.\\C:\\Korvanix Launcher 2.0.exe", L"\\\\.\\C:\\"},
  };
  for (const auto& row : kWindows) {
    const std::wstring path = row.path;
    const size_t base = path_rules::NameOffset(path.c_str(), path.size(), L'\\');
    ASSERT_GT(base, 0u);
    EXPECT_EQ(path.substr(0, path_rules::WindowsDirectoryLength(path.c_str(), base)),
              row.directory);
    EXPECT_EQ(path.substr(base), L"Korvanix Launcher 2.0.exe");
  }
  EXPECT_EQ(path_rules::NameOffset("Korvanix Launcher 2.0.exe", 25, '/'), 0u);
}

}  // namespace
