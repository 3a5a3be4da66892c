#include "platform/filesec/filesec.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/format.h"

namespace kestrova::filesec {
namespace {

constexpr uint32_t kACLVersion = 2;
constexpr char kACLAttr[] = "system.posix_acl_access";

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

Info fromStat(const struct stat& st) {
  Info info;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.mode = st.st_mode & 07777;
  info.dir = S_ISDIR(st.st_mode);
  info.symlink = S_ISLNK(st.st_mode);
  info.regular = S_ISREG(st.st_mode);
  if (!info.symlink) {
    info.entries = {
        {Entry::Kind::kOwner, 0, (info.mode >> 6) & 7},
        {Entry::Kind::kOwnerGroup, 0, (info.mode >> 3) & 7},
        {Entry::Kind::kOther, 0, info.mode & 7},
    };
  }
  return info;
}

// The access list read through get (getxattr or fgetxattr); none leaves info as it is.
template <class Get>
base::Error addACL(Info& info, const std::string& name, Get get) {
  std::vector<uint8_t> buf(4 + 8 * 64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = get(buf.data(), buf.size());
    if (n >= 0) {
      auto entries = ParseACL(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      if (!entries) return base::Errorf("access list of %s: %w", name, entries.error());
      info.entries = std::move(*entries);
      return {};
    }
    if (errno == ENODATA || errno == ENOTSUP) return {};
    if (errno != ERANGE) {
      return base::Errorf("access list of %s: %w", name, base::Error::FromErrno(errno, ""));
    }
    ssize_t need = get(nullptr, 0);
    if (need < 0) continue;
    buf.resize(static_cast<size_t>(need) + 64);
  }
  return base::Errorf("access list of %s: %w", name, base::Error::FromErrno(ERANGE, ""));
}

}  // namespace

base::Result<std::vector<Entry>> ParseACL(std::span<const uint8_t> data) {
  if (data.size() < 4 || (data.size() - 4) % 8 != 0) {
    return base::Fail(base::Errorf("filesec: access list of %d bytes", data.size()));
  }
  if (uint32_t v = le32(data.data()); v != kACLVersion) {
    return base::Fail(base::Errorf("filesec: access list version %d", v));
  }
  std::vector<Entry> out;
  for (size_t off = 4; off < data.size(); off += 8) {
    const uint8_t* p = data.data() + off;
    Entry e;
    uint16_t tag = le16(p);
    e.perm = le16(p + 2) & 7;
    switch (tag) {
      case 0x01:
        e.kind = Entry::Kind::kOwner;
        break;
      case 0x02:
        e.kind = Entry::Kind::kUser;
        e.id = le32(p + 4);
        break;
      case 0x04:
        e.kind = Entry::Kind::kOwnerGroup;
        break;
      case 0x08:
        e.kind = Entry::Kind::kGroup;
        e.id = le32(p + 4);
        break;
      case 0x10:
        e.kind = Entry::Kind::kMask;
        break;
      case 0x20:
        e.kind = Entry::Kind::kOther;
        break;
      default:
        return base::Fail(base::Errorf("filesec: access list tag %#x", tag));
    }
    out.push_back(e);
  }
  return out;
}

bool OnlyRootWrites(const Info& info) {
  if (info.uid != 0) return false;
  for (const Entry& e : info.entries) {
    if ((e.perm & kWrite) == 0) continue;
    if (e.kind == Entry::Kind::kOwner || e.kind == Entry::Kind::kMask) continue;
    if (e.kind == Entry::Kind::kUser && e.id == 0) continue;
    return false;
  }
  return true;
}

base::Result<Info> Stat(const std::filesystem::path& path, bool follow) {
  const std::string name = path.string();
  struct stat st {};
  int rc = follow ? ::stat(name.c_str(), &st) : ::lstat(name.c_str(), &st);
  if (rc != 0) {
    return base::Fail(base::Errorf("stat %s: %w", name, base::Error::FromErrno(errno, "")));
  }
  Info info = fromStat(st);
  if (info.symlink) return info;
  base::Error err = addACL(info, name, [&](void* buf, size_t size) {
    return follow ? ::getxattr(name.c_str(), kACLAttr, buf, size)
                  : ::lgetxattr(name.c_str(), kACLAttr, buf, size);
  });
  if (err) return base::Fail(err);
  return info;
}

base::Result<Contents> ReadNoFollow(const std::filesystem::path& path, size_t max) {
  const std::string name = path.string();
  int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open " + name));
  base::FdCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return base::Fail(base::Errorf("stat %s: %w", name, base::Error::FromErrno(errno, "")));
  }
  Contents out;
  out.info = fromStat(st);
  if (!out.info.regular) return base::Fail(base::Errorf("%s is not a regular file", name));
  base::Error err = addACL(
      out.info, name, [&](void* buf, size_t size) { return ::fgetxattr(fd, kACLAttr, buf, size); });
  if (err) return base::Fail(err);
  out.data.resize(max);
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(fd, out.data.data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return base::Fail(base::Errorf("read %s: %w", name, base::Error::FromErrno(errno, "")));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.data.resize(got);
  return out;
}

}  // namespace kestrova::filesec
