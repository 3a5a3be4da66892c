#include "desktop/install/files.h"

#include <system_error>

#include "fsutil/fileops.h"

namespace kestrova::install {

base::Error OSFiles::MkdirAll(const std::filesystem::path& dir) {
  return fsutil::MkdirAll(dir, 0755);
}

base::Error OSFiles::RemoveAll(const std::filesystem::path& path) {
  std::error_code ec;
  // remove_all removes links themselves and never descends through them; a missing path
  // removes nothing and is no error.
  std::filesystem::remove_all(path, ec);
  if (ec) return base::Error::System(ec, "remove " + path.string());
  return {};
}

}  // namespace kestrova::install
