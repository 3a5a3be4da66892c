#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fd.h"
#include "platform/setup/entry_internal.h"

namespace kestrova::setup::internal {

base::Error WriteEntryFile(const std::filesystem::path& path, std::string_view data, int mode) {
  const std::string tmp = path.string() + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Error::FromErrno(errno, "open");
  int err = base::WriteAll(fd, {reinterpret_cast<const uint8_t*>(data.data()), data.size()});
  if (err == 0 && fchmod(fd, static_cast<mode_t>(mode)) != 0) err = errno;
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    (void)unlink(tmp.c_str());  // not an error: a failed write leaves no temporary file behind
    return base::Error::FromErrno(err, "write");
  }
  return {};
}

}  // namespace kestrova::setup::internal
