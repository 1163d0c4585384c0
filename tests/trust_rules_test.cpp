// Who else can change an install's names, and whose files a run acts on: the rules over plain
// owners, modes and ACLs, with no file.
#include "common/trust_rules.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using trust_rules::Directory;

constexpr unsigned kUser = 1000, kOther = 1001, kShared = 100;

// An access ACL as the kernel stores it: a version, then (tag, permission, id) entries.
struct Entry {
  unsigned tag, perm, id;
};
std::vector<unsigned char> Acl(const std::vector<Entry>& entries) {
  std::vector<unsigned char> b = {2, 0, 0, 0};
  for (const Entry& e : entries) {
    for (unsigned v : {e.tag, e.perm}) {
      b.push_back(static_cast<unsigned char>(v));
      b.push_back(static_cast<unsigned char>(v >> 8));
    }
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(e.id >> 8 * i));
  }
  return b;
}
constexpr unsigned kUserObj = 1, kNamedUser = 2, kGroupObj = 4, kNamedGroup = 8, kMask = 16,
                   kOthers = 32, kNoId = 0xffffffff;

struct DirectoryRow {
  const char* name;
  unsigned owner, group, mode;
  std::vector<Entry> acl;  // none when empty
  unsigned run_user;
  bool only_run_user;
};

void PrintTo(const DirectoryRow& r, std::ostream* os) { *os << r.name; }

class DirectoryRule : public ::testing::TestWithParam<DirectoryRow> {};

TEST_P(DirectoryRule, OnlyTheRunsUserOrRootChangesNames) {
  const DirectoryRow& r = GetParam();
  const auto acl = Acl(r.acl);
  Directory d = {r.owner, r.group, r.mode};
  if (!r.acl.empty()) {
    d.acl = acl.data();
    d.acl_size = acl.size();
  }
  EXPECT_EQ(trust_rules::OnlyRunUserChangesNames(d, r.run_user), r.only_run_user);
}

const DirectoryRow kDirectories[] = {
    {"UsersOwn755", kUser, kUser, 040755, {}, kUser, true},
    {"UsersOwn700", kUser, kShared, 040700, {}, kUser, true},
    {"RootsOwn755RunByTheUser", 0, 0, 040755, {}, kUser, true},
    {"RootsOwn755RunByRoot", 0, 0, 040755, {}, 0, true},
    {"AnotherUsersRunByRoot", kOther, kOther, 040755, {}, 0, false},
    {"AnotherUsersRunByTheUser", kOther, kOther, 040755, {}, kUser, false},
    {"WritableByAll", kUser, kUser, 040777, {}, kUser, false},
    {"StickyLikeTmp", 0, 0, 041777, {}, 0, false},
    {"StickyOthersWriteOnly", kUser, kUser, 041703, {}, kUser, false},
    // Debian's umask 002: the user's private group, whose number is the user's.
    {"PrivateGroup775", kUser, kUser, 040775, {}, kUser, true},
    {"PrivateGroupSetgid2775", kUser, kUser, 042775, {}, kUser, true},
    {"RootsGroup775RunByRoot", 0, 0, 040775, {}, 0, true},
    {"SharedGroup775", kUser, kShared, 040775, {}, kUser, false},
    {"SharedGroupSetgid2775RunByRoot", 0, kShared, 042775, {}, 0, false},
    {"SharedGroupReadOnly755", kUser, kShared, 040755, {}, kUser, true},
    // With an ACL the mode's group bits are its mask: the entries decide.
    {"AclOfTheModeOnly",
     kUser,
     kShared,
     040755,
     {{kUserObj, 7, kNoId}, {kGroupObj, 5, kNoId}, {kOthers, 5, kNoId}},
     kUser,
     true},
    {"AclGrantingAnotherUserWrite",
     kUser,
     kUser,
     040775,
     {{kUserObj, 7, kNoId},
      {kNamedUser, 7, kOther},
      {kGroupObj, 5, kNoId},
      {kMask, 7, kNoId},
      {kOthers, 5, kNoId}},
     kUser,
     false},
    {"AclNamingTheOwnerItself",
     kUser,
     kUser,
     040775,
     {{kUserObj, 7, kNoId},
      {kNamedUser, 7, kUser},
      {kGroupObj, 5, kNoId},
      {kMask, 7, kNoId},
      {kOthers, 5, kNoId}},
     kUser,
     true},
    {"AclGrantingASharedGroupWrite",
     0,
     0,
     040775,
     {{kUserObj, 7, kNoId},
      {kGroupObj, 5, kNoId},
      {kNamedGroup, 7, kShared},
      {kMask, 7, kNoId},
      {kOthers, 5, kNoId}},
     0,
     false},
    {"AclGrantingTheOwningSharedGroupWrite",
     kUser,
     kShared,
     040775,
     {{kUserObj, 7, kNoId}, {kGroupObj, 7, kNoId}, {kMask, 7, kNoId}, {kOthers, 5, kNoId}},
     kUser,
     false},
    {"AclWhoseMaskTakesTheWriteAway",
     kUser,
     kUser,
     040755,
     {{kUserObj, 7, kNoId},
      {kNamedUser, 7, kOther},
      {kGroupObj, 7, kNoId},
      {kNamedGroup, 7, kShared},
      {kMask, 5, kNoId},
      {kOthers, 5, kNoId}},
     kUser,
     true},
    {"AclLettingOthersWrite",
     kUser,
     kUser,
     040755,
     {{kUserObj, 7, kNoId}, {kGroupObj, 5, kNoId}, {kOthers, 7, kNoId}},
     kUser,
     false},
};

INSTANTIATE_TEST_SUITE_P(TrustRules, DirectoryRule, ::testing::ValuesIn(kDirectories),
                         [](const auto& info) { return std::string(info.param.name); });

// An ACL that cannot be read as one says nothing of who may write: no install of the run's.
TEST(TrustRules, UnreadableAclIsOthersWrite) {
  const auto good = Acl({{kUserObj, 7, kNoId}, {kGroupObj, 5, kNoId}, {kOthers, 5, kNoId}});
  for (size_t cut : {0u, 3u, 4u + 7u}) {
    Directory d = {kUser, kUser, 040755, good.data(), cut};
    EXPECT_FALSE(trust_rules::OnlyRunUserChangesNames(d, kUser)) << cut;
  }
  auto version = good;
  version[0] = 1;
  Directory d = {kUser, kUser, 040755, version.data(), version.size()};
  EXPECT_FALSE(trust_rules::OnlyRunUserChangesNames(d, kUser));
  const auto unknown_tag = Acl({{kUserObj, 7, kNoId}, {0x40, 0, kNoId}});
  d = {kUser, kUser, 040755, unknown_tag.data(), unknown_tag.size()};
  EXPECT_FALSE(trust_rules::OnlyRunUserChangesNames(d, kUser));
}

struct FileRow {
  const char* name;
  trust_rules::File file;
  unsigned run_user;
  bool in_roots_place, acts_on;
};

void PrintTo(const FileRow& r, std::ostream* os) { *os << r.name; }

class FileRule : public ::testing::TestWithParam<FileRow> {};

TEST_P(FileRule, OnlyTheRunsUsersOrRoots) {
  const FileRow& r = GetParam();
  EXPECT_EQ(trust_rules::ActsOn(r.file, r.run_user, r.in_roots_place), r.acts_on);
}

const FileRow kFiles[] = {
    {"TheUsers", {kUser, 1, false}, kUser, false, true},
    {"TheUsersWithOtherLinks", {kUser, 2, false}, kUser, false, true},
    {"Roots", {0, 1, false}, kUser, false, true},
    {"RootsRunByRoot", {0, 1, false}, 0, false, true},
    {"AnotherUsers", {kOther, 1, false}, kUser, false, false},
    {"AnotherUsersRunByRoot", {kOther, 1, false}, 0, false, false},
    // A hard link of root's program that anyone could have made (protected_hardlinks=0).
    {"RootsWithOtherLinks", {0, 2, false}, kUser, false, false},
    {"RootsWithOtherLinksRunByRoot", {0, 2, false}, 0, false, false},
    {"RootsWithOtherLinksInRootsPlace", {0, 2, false}, 0, true, true},
    {"RootsDirectory", {0, 5, true}, 0, false, true},
};

INSTANTIATE_TEST_SUITE_P(TrustRules, FileRule, ::testing::ValuesIn(kFiles),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
