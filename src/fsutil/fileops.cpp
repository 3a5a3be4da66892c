#include "fsutil/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/fd.h"
#include "fsutil/transient.h"

namespace kestrova::fsutil {

base::Result<std::vector<uint8_t>> ReadRegularFile(const std::filesystem::path& path, size_t max,
                                                   base::Clock& clock) {
  int fd = -1;
  base::Error err = RetryTransient(
      [&]() -> base::Error {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return base::Error::FromErrno(errno, "open " + path.string());
        return base::Error();
      },
      clock);
  if (err) return base::Fail(err);
  base::FdCloser closer(fd);

  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "stat " + path.string()));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(ErrNotRegularFile);
  // Whatever the file's size, no more than max is read.
  std::vector<uint8_t> data(
      std::min<size_t>(max, st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 512));
  size_t used = 0;
  while (used < max) {
    if (used == data.size()) data.resize(std::min(max, 2 * used));
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read " + path.string()));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  data.resize(used);
  return data;
}

base::Error RemoveFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return base::Error::FromErrno(errno, "remove " + path.string());
  return base::Error();
}

base::Error RemoveFileIfExists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::Error::FromErrno(errno, "remove " + path.string());
}

bool PathExists(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

base::Error MkdirAll(const std::filesystem::path& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Error::FromErrno(ENOTDIR, "mkdir " + dir.string());
  }
  const std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (base::Error err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(dir.c_str(), mode) == 0) {
    // The new entry lives in its parent: without flushing that, a power loss can take the
    // folder away while files flushed inside it seemed safe.
    base::SyncDirectory(parent.empty() ? std::filesystem::path(".") : parent);
    return {};
  }
  const int saved = errno;
  // Another process may have made it in the meantime.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return base::Error::FromErrno(saved, "mkdir " + dir.string());
}

base::Result<std::vector<FolderEntry>> ListFolder(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Fail(base::Error::FromErrno(errno, "open " + dir.string()));
  const int dfd = ::dirfd(d);
  std::vector<FolderEntry> out;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    FolderEntry entry{.name = std::string(name)};
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.regular = S_ISREG(st.st_mode);
      entry.modified = base::Time{std::chrono::seconds(st.st_mtim.tv_sec) +
                                  std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    }
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

}  // namespace kestrova::fsutil
