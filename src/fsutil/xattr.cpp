#include "fsutil/xattr.h"

#include <sys/xattr.h>

#include <cerrno>

namespace kestrova::fsutil {

base::Error SetXattr(const std::filesystem::path& path, std::string_view name,
                     std::string_view value) {
  const std::string n(name);
  if (::lsetxattr(path.c_str(), n.c_str(), value.data(), value.size(), 0) != 0) {
    return base::Error::FromErrno(errno, "setxattr");
  }
  return {};
}

base::Result<std::string> GetXattr(const std::filesystem::path& path, std::string_view name) {
  const std::string n(name);
  for (;;) {
    const ssize_t size = ::lgetxattr(path.c_str(), n.c_str(), nullptr, 0);
    if (size < 0) return base::Fail(base::Error::FromErrno(errno, "getxattr"));
    std::string out(static_cast<size_t>(size), '\0');
    const ssize_t got = ::lgetxattr(path.c_str(), n.c_str(), out.data(), out.size());
    if (got >= 0) {
      out.resize(static_cast<size_t>(got));
      return out;
    }
    if (errno != ERANGE) return base::Fail(base::Error::FromErrno(errno, "getxattr"));
  }
}

bool IsXattrUnsupported(const base::Error& err) {
  const auto code = base::SystemCode(err);
  return code && code->category() == std::generic_category() &&
         (code->value() == ENOTSUP || code->value() == EOPNOTSUPP);
}

}  // namespace kestrova::fsutil
