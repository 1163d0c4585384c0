// Who else can change an install's names, and whose files the run may act on: the rules, on plain
// numbers, so that they are unit-tested on the native build. The Linux leaves gather the numbers
// (fstat of the run's own descriptor of the directory, its access ACL) and ask here.
#pragma once

#include <stddef.h>

namespace trust_rules {

/// What decides whether other users can add, remove or rename a name in a directory: its owner,
/// group and mode, and its access ACL as the kernel stores it (the `system.posix_acl_access`
/// value; null with no ACL).
struct Directory {
  unsigned owner, group, mode;
  const unsigned char* acl = nullptr;
  size_t acl_size = 0;
};

/// The group write accepted: the owner's private group. A static program has no name service to
/// ask who is in a group, so the rule is the number the usual private-group scheme gives
/// (`USERGROUPS_ENAB`: each user's group, named after the user, with the user's number): a group
/// whose number is the owner's own. Any other group may be shared, and its members could race a
/// run of the owner, or of root.
inline bool IsPrivateGroupOf(unsigned group, unsigned owner) { return group == owner; }

namespace detail {

constexpr unsigned kAclVersion = 2;
constexpr unsigned kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                   kOther = 0x20;
constexpr unsigned kWrite = 2;

inline unsigned Le(const unsigned char* p, int n) {
  unsigned v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// False when the ACL cannot be read as one (then nothing is known of who may write).
inline bool AclLetsOnlyOwnerWrite(const Directory& d) {
  if (d.acl_size < 4 || (d.acl_size - 4) % 8 != 0 || Le(d.acl, 4) != kAclVersion) return false;
  unsigned mask = 7;
  for (size_t at = 4; at < d.acl_size; at += 8) {
    if (Le(d.acl + at, 2) == kMask) mask = Le(d.acl + at + 2, 2);
  }
  for (size_t at = 4; at < d.acl_size; at += 8) {
    const unsigned tag = Le(d.acl + at, 2), perm = Le(d.acl + at + 2, 2),
                   id = Le(d.acl + at + 4, 4);
    // The mask limits every entry but the owner's and others'.
    const bool writes = (perm & kWrite) != 0;
    const bool masked_writes = writes && (mask & kWrite) != 0;
    switch (tag) {
      case kUserObj:
      case kMask:
        break;
      case kUser:
        if (masked_writes && id != d.owner) return false;
        break;
      case kGroupObj:
        if (masked_writes && !IsPrivateGroupOf(d.group, d.owner)) return false;
        break;
      case kGroup:
        if (masked_writes && !IsPrivateGroupOf(id, d.owner)) return false;
        break;
      case kOther:
        if (writes) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace detail

/// True when no user but `run_user` and root can add, remove or rename a name in the directory:
/// it is theirs, and grants write to no one else, a sticky bit notwithstanding (it keeps others
/// from removing the run's names, not from adding free ones). Group write counts as the owner's
/// only with the owner's private group; an ACL entry granting write to another user or group, or
/// an ACL that cannot be read, counts as others' write.
inline bool OnlyRunUserChangesNames(const Directory& d, unsigned run_user) {
  if (d.owner != run_user && d.owner != 0) return false;
  if (d.acl != nullptr) return detail::AclLetsOnlyOwnerWrite(d);
  if ((d.mode & 0002) != 0) return false;
  return (d.mode & 0020) == 0 || IsPrivateGroupOf(d.group, d.owner);
}

/// What a name's file (or a symbolic link itself) tells of whose it is.
struct File {
  unsigned owner;
  unsigned long links;  // its hard links
  bool directory;
};

/// True when the run may act on `f` as its own user's or root's. A file of root's with other hard
/// links counts as root's only where `in_roots_place` (a name in a directory of root's that no
/// one else can change): elsewhere the name may be anyone's link to a file of root's (any user
/// may link a file they can read where `fs.protected_hardlinks` is 0), a root run would install
/// or start root's program on their word, or end every process of it.
inline bool ActsOn(const File& f, unsigned run_user, bool in_roots_place) {
  if (f.owner == 0 && f.links > 1 && !f.directory && !in_roots_place) return false;
  return f.owner == run_user || f.owner == 0;
}

}  // namespace trust_rules
