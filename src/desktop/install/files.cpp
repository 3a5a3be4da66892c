#include "desktop/install/files.h"

#include <system_error>

#include "fsutil/fileops.h"

namespace kestrova::install {

base::Error OSFiles::MkdirAll(const std::filesystem::path& dir) {
  if (base::Error err = fsutil::MkdirAll(dir, 0755)) return err;
  // A restrictive umask (inherited through the elevation prompt) would otherwise leave a
  // machine-wide installation that only root can start.
  std::error_code ec;
  std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
  if (ec) return base::Error::System(ec, "chmod " + dir.string());
  return {};
}

base::Error OSFiles::Remove(const std::filesystem::path& path) {
  base::Error err = fs_.Remove(path);
  std::error_code ec;
  if (!err || !std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return err;
  // A folder goes only when it is empty: remove() refuses one with entries.
  if (!std::filesystem::remove(path, ec) && ec) {
    return base::Error::System(ec, "remove " + path.string());
  }
  return {};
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
