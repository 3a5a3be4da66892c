// Who owns a file and who may write it: the owner, the permission bits and the POSIX access
// list of a path, for the checks that a file or folder can be changed only by root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrova::filesec {

// One entry of an access list. The permission bits are those of the mode: 4 read, 2 write,
// 1 execute (search for a folder).
struct Entry {
  enum class Kind {
    kOwner,       // the file's owner
    kUser,        // a named user (id)
    kOwnerGroup,  // the file's group
    kGroup,       // a named group (id)
    kMask,        // the upper bound for named entries and the file's group
    kOther,       // everyone else
  };
  Kind kind = Kind::kOther;
  uint32_t id = 0;  // for kUser and kGroup
  uint32_t perm = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// The write permission bit of an entry.
inline constexpr uint32_t kWrite = 2;

struct Info {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // the permission bits with set-id and sticky bits (07777)
  bool dir = false;
  bool symlink = false;
  bool regular = false;
  // The access entries that apply to the file itself: its access list when it has one, else
  // the three entries its mode gives (owner, owner group, other). A folder's default list,
  // which only new entries inherit, is not among them.
  std::vector<Entry> entries;
  bool sticky() const { return (mode & 01000) != 0; }
};

// Whether only root can change the file's content: root owns it, and no entry but the owner's
// (or a named entry for root) grants writing. The mask entry is not looked at: it can only
// narrow the named entries, and root, the owner, can widen it again.
bool OnlyRootWrites(const Info& info);

// The status of path: following a final link when follow, else of the link itself (a link has
// no access list). Failures: "stat %s: %w", "access list of %s: %w".
base::Result<Info> Stat(const std::filesystem::path& path, bool follow = true);

// Parses the kernel's binary form of an access list (the "system.posix_acl_access" extended
// attribute: a 4-byte version 2, then 8-byte entries of tag, permission and id, little
// endian). Failures: "filesec: access list of %d bytes", "filesec: access list version %d",
// "filesec: access list tag %#x".
base::Result<std::vector<Entry>> ParseACL(std::span<const uint8_t> data);

// The first max bytes of the regular file at path, read without following a final link and
// without blocking on a planted pipe, with the status of the file that was read.
struct Contents {
  std::string data;
  Info info;
};
// Failures: the open's system error unwrapped (base::IsNotExist for a missing file),
// "%s is not a regular file", "read %s: %w".
base::Result<Contents> ReadNoFollow(const std::filesystem::path& path, size_t max);

}  // namespace kestrova::filesec
