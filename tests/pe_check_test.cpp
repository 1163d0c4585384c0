// Checks a Windows build's update.exe as a file: a console program of its machine (x86, or x64
// with --machine=x64) that stands alone, carries its manifest, its version and no link timestamp.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

std::string g_exe;
std::string g_version;  // the project's version, as CMake has it: "A.B.C.D"
bool g_x64 = false;     // the x86-64 build: PE32+

// A PE32 or PE32+ image read from disk, with just enough parsing for the checks below.
class PeImage {
 public:
  explicit PeImage(std::string data) : data_(std::move(data)) {
    if (U16(0) != 0x5a4d) return;  // "MZ"
    pe_ = U32(0x3c);
    if (pe_ + 24 > data_.size() || data_.compare(pe_, 4, std::string("PE\0\0", 4)) != 0) return;
    optional_ = pe_ + 24;
    sections_ = optional_ + U16(pe_ + 20);
    valid_ = true;
  }
  bool valid() const { return valid_; }
  uint16_t Machine() const { return U16(pe_ + 4); }
  uint32_t TimeDateStamp() const { return U32(pe_ + 8); }
  uint16_t Magic() const { return U16(optional_); }
  uint16_t Subsystem() const { return U16(optional_ + 68); }
  uint16_t DllCharacteristics() const { return U16(optional_ + 70); }
  // Data directory `index`: its RVA and size. PE32+ has 64-bit fields before the directories.
  uint32_t DirectoryRva(int index) const { return U32(Directories() + 8 * index); }
  uint32_t DirectorySize(int index) const { return U32(Directories() + 8 * index + 4); }

  // File offset of an RVA, or 0 when no section holds it.
  size_t Offset(uint32_t rva) const {
    for (uint16_t i = 0; i < U16(pe_ + 6); ++i) {
      const size_t s = sections_ + 40u * i;
      const uint32_t va = U32(s + 12), raw_size = U32(s + 16), raw = U32(s + 20);
      if (rva >= va && rva < va + raw_size) return raw + (rva - va);
    }
    return 0;
  }

  std::set<std::string> ImportedDlls() const {
    std::set<std::string> dlls;
    size_t d = Offset(DirectoryRva(1));
    if (d == 0) return dlls;
    for (; U32(d + 12) != 0; d += 20) dlls.insert(CString(Offset(U32(d + 12))));
    return dlls;
  }

  // The bytes of resource type/id (first language), empty when there is none.
  std::string Resource(uint32_t type, uint32_t id) const {
    const size_t root = Offset(DirectoryRva(2));
    if (root == 0) return {};
    const size_t by_type = Child(root, root, type);
    const size_t by_id = by_type ? Child(root, by_type, id) : 0;
    const size_t by_lang = by_id ? Child(root, by_id, kAny) : 0;
    if (by_lang == 0) return {};
    const size_t data = by_lang;  // a data entry: RVA, size
    const size_t at = Offset(U32(data));
    if (at == 0 || at + U32(data + 4) > data_.size()) return {};
    return data_.substr(at, U32(data + 4));
  }

 private:
  static constexpr uint32_t kAny = 0xffffffff;

  size_t Directories() const { return optional_ + (Magic() == 0x20b ? 112 : 96); }

  // The entry `id` (or the first, for kAny) of the resource directory at `dir`: the offset of the
  // subdirectory or data entry it points to.
  size_t Child(size_t root, size_t dir, uint32_t id) const {
    const unsigned count = U16(dir + 12) + U16(dir + 14);
    for (unsigned i = 0; i < count; ++i) {
      const size_t e = dir + 16 + 8u * i;
      if (id == kAny || U32(e) == id) return root + (U32(e + 4) & 0x7fffffff);
    }
    return 0;
  }
  uint16_t U16(size_t at) const {
    if (at + 2 > data_.size()) return 0;
    return static_cast<uint16_t>(static_cast<uint8_t>(data_[at]) |
                                 static_cast<uint8_t>(data_[at + 1]) << 8);
  }
  uint32_t U32(size_t at) const { return U16(at) | static_cast<uint32_t>(U16(at + 2)) << 16; }
  std::string CString(size_t at) const {
    if (at == 0 || at >= data_.size()) return {};
    return std::string(data_.c_str() + at);
  }

  std::string data_;
  size_t pe_ = 0, optional_ = 0, sections_ = 0;
  bool valid_ = false;
};

class UpdateExe : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = harness::ReadFile(g_exe);
    ASSERT_FALSE(data_.empty()) << g_exe;
  }
  std::string data_;
};

TEST_F(UpdateExe, IsAConsoleProgramOfItsMachine) {
  const PeImage pe(data_);
  ASSERT_TRUE(pe.valid());
  if (g_x64) {
    EXPECT_EQ(pe.Machine(), 0x8664);  // IMAGE_FILE_MACHINE_AMD64
    EXPECT_EQ(pe.Magic(), 0x20b);     // PE32+
  } else {
    EXPECT_EQ(pe.Machine(), 0x14c);  // IMAGE_FILE_MACHINE_I386
    EXPECT_EQ(pe.Magic(), 0x10b);    // PE32
  }
  EXPECT_EQ(pe.Subsystem(), 3);  // IMAGE_SUBSYSTEM_WINDOWS_CUI
}

// Only known system DLLs: nothing put beside the exe can be loaded in their place, and no MinGW
// runtime DLL has to ship with it.
TEST_F(UpdateExe, ImportsOnlyKernel32AndMsvcrt) {
  const PeImage pe(data_);
  ASSERT_TRUE(pe.valid());
  EXPECT_EQ(pe.ImportedDlls(), (std::set<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
}

TEST_F(UpdateExe, IsSmallAndCarriesNoTimestamp) {
  const PeImage pe(data_);
  ASSERT_TRUE(pe.valid());
  // 14 KiB until it ended every process of the launcher from one walk, however many, all or
  // none, and started only the file it checked: a KiB more; and one more since it moves and
  // writes only names that are the files they name (under Wine a link opens as its target).
  EXPECT_LE(data_.size(), 16u * 1024);
  EXPECT_EQ(pe.TimeDateStamp(), 0u);
}

// Without the manifest, installer detection would ask to elevate a 32-bit program whose name
// contains "update".
TEST_F(UpdateExe, EmbedsTheAsInvokerManifest) {
  const PeImage pe(data_);
  ASSERT_TRUE(pe.valid());
  const std::string manifest =
      pe.Resource(24, 1);  // RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID
  ASSERT_FALSE(manifest.empty());
  EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"),
            std::string::npos)
      << manifest;
  EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"),
            std::string::npos);  // Windows 10/11
  EXPECT_NE(manifest.find("version=\"" + g_version + "\""), std::string::npos) << manifest;
  // The manifest's identity names the processor of the exe it describes (the x86-64 build's once
  // said x86, which Wine never checks).
  const std::string arch = g_x64 ? "amd64" : "x86";
  EXPECT_NE(manifest.find("processorArchitecture=\"" + arch + "\""), std::string::npos) << manifest;
}

// A VS_VERSIONINFO block and its children: the fixed file information, the strings of each
// language block, and the translations.
struct VersionInfo {
  uint32_t signature = 0, file_ms = 0, file_ls = 0, product_ms = 0, product_ls = 0;
  std::string language;  // the StringFileInfo block's key, e.g. "040904b0"
  std::map<std::string, std::string> strings;
  std::vector<uint16_t> translation;
};

// Reads the block at `at` within `data`, under the path of keys `parents`.
void ReadVersionBlock(const std::string& data, size_t at, const std::vector<std::string>& parents,
                      VersionInfo& info) {
  auto u16 = [&](size_t i) -> uint16_t {
    return i + 2 <= data.size() ? static_cast<uint16_t>(static_cast<uint8_t>(data[i]) |
                                                        static_cast<uint8_t>(data[i + 1]) << 8)
                                : 0;
  };
  auto u32 = [&](size_t i) { return u16(i) | static_cast<uint32_t>(u16(i + 2)) << 16; };
  auto wide = [&](size_t i, size_t max) {
    std::string out;  // the values here are ASCII
    for (; i + 2 <= data.size() && max-- > 0 && u16(i) != 0; i += 2) out += char(u16(i));
    return out;
  };
  auto align = [](size_t i) { return (i + 3) & ~size_t{3}; };
  const size_t length = u16(at), value_length = u16(at + 2), type = u16(at + 4);
  if (length == 0 || at + length > data.size()) return;
  const std::string key = wide(at + 6, 256);
  const size_t value = align(at + 6 + 2 * (key.size() + 1));
  const size_t value_bytes = type == 1 ? 2 * value_length : value_length;
  if (parents.empty() && value_bytes >= 52) {
    info.signature = u32(value);
    info.file_ms = u32(value + 8);
    info.file_ls = u32(value + 12);
    info.product_ms = u32(value + 16);
    info.product_ls = u32(value + 20);
  } else if (parents.size() == 3 && parents[1] == "StringFileInfo") {
    info.strings[key] = wide(value, value_length);
  } else if (key == "Translation") {
    for (size_t i = 0; i + 2 <= value_bytes; i += 2) info.translation.push_back(u16(value + i));
  }
  if (parents.size() == 2 && parents[1] == "StringFileInfo") info.language = key;
  auto path = parents;
  path.push_back(key);
  for (size_t child = align(value + value_bytes); child < at + length;) {
    const size_t child_length = u16(child);
    if (child_length == 0) break;
    ReadVersionBlock(data, child, path, info);
    child = align(child + child_length);
  }
}

// What Explorer's properties page, inventories and crash reports read: one version throughout,
// the same as the manifest's.
TEST_F(UpdateExe, CarriesItsVersion) {
  const PeImage pe(data_);
  ASSERT_TRUE(pe.valid());
  const std::string resource = pe.Resource(16, 1);  // RT_VERSION, VS_VERSION_INFO
  ASSERT_FALSE(resource.empty());
  VersionInfo info;
  ReadVersionBlock(resource, 0, {}, info);
  EXPECT_EQ(info.signature, 0xfeef04bdu);
  unsigned a = 0, b = 0, c = 0, d = 0;
  ASSERT_EQ(std::sscanf(g_version.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << g_version;
  EXPECT_EQ(info.file_ms, a << 16 | b);
  EXPECT_EQ(info.file_ls, c << 16 | d);
  EXPECT_EQ(info.product_ms, info.file_ms);
  EXPECT_EQ(info.product_ls, info.file_ls);
  EXPECT_EQ(info.language, "040904b0");  // U.S. English, Unicode
  EXPECT_EQ(info.translation, (std::vector<uint16_t>{0x0409, 1200}));
  EXPECT_EQ(info.strings, (std::map<std::string, std::string>{
                              {"CompanyName", "Korvanix"},
                              {"FileDescription", "Korvanix Launcher Updater"},
                              {"FileVersion", g_version},
                              {"InternalName", "update"},
                              {"OriginalFilename", "update.exe"},
                              {"ProductName", "Korvanix Launcher"},
                              {"ProductVersion", g_version},
                          }));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--exe=", 6) == 0) g_exe = argv[i] + 6;
    if (std::strncmp(argv[i], "--version=", 10) == 0) g_version = argv[i] + 10;
    if (std::strcmp(argv[i], "--machine=x64") == 0) g_x64 = true;
  }
  if (g_exe.empty() || g_version.empty()) {
    std::fprintf(stderr, "usage: %s --exe=update.exe --version=A.B.C.D [--machine=x64]\n", argv[0]);
    return 2;
  }
  return RUN_ALL_TESTS();
}
