#include "fsutil/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/fd.h"
#include "fsutil/fileops.h"

namespace kestrova::fsutil {

namespace {
base::Error sysErr(std::string_view op) { return base::Error::FromErrno(errno, op); }
}  // namespace

base::Result<File> File::Open(const std::filesystem::path& path, unsigned flags, mode_t mode) {
  int f = O_CLOEXEC;
  switch (flags & kOpenReadWrite) {
    case kOpenRead:
      f |= O_RDONLY;
      break;
    case kOpenWrite:
      f |= O_WRONLY;
      break;
    default:
      f |= O_RDWR;
      break;
  }
  if (flags & kOpenCreate) f |= O_CREAT;
  if (flags & kOpenExclusive) f |= O_EXCL;
  if (flags & kOpenTruncate) f |= O_TRUNC;
  if (flags & kOpenAppend) f |= O_APPEND;
  int fd;
  do {
    fd = ::open(path.c_str(), f, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(sysErr("open"));
  return File(fd);
}

base::Result<File> File::OpenRegular(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(sysErr("open"));
  File f(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(sysErr("stat"));
  if (!S_ISREG(st.st_mode)) return base::Fail(ErrNotRegularFile);
  // Reads of a regular file never block anyway; clear the flag so the descriptor behaves
  // like any other.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return base::Fail(sysErr("fcntl"));
  return f;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<size_t> File::Read(std::span<uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(sysErr("read"));
  }
}

base::Result<size_t> File::ReadAt(std::span<uint8_t> out, int64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd_, out.data(), out.size(), offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(sysErr("read"));
  }
}

base::Error File::WriteAll(std::span<const uint8_t> data) {
  if (const int e = base::WriteAll(fd_, data)) return base::Error::FromErrno(e, "write");
  return {};
}

base::Error File::Truncate(int64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return sysErr("ftruncate");
  return {};
}

base::Error File::Sync() {
  if (::fsync(fd_) != 0) return sysErr("fsync");
  return {};
}

base::Result<int64_t> File::Size() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Fail(sysErr("fstat"));
  return static_cast<int64_t>(st.st_size);
}

base::Result<FileID> File::ID() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Fail(sysErr("fstat"));
  return FileID{st.st_dev, st.st_ino};
}

base::Result<bool> File::IsRegular() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::Fail(sysErr("fstat"));
  return S_ISREG(st.st_mode);
}

base::Error File::TryLockExclusive() {
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EINTR) return sysErr("flock");
  }
}

base::Error File::Close() {
  if (fd_ < 0) return {};
  const int fd = fd_;
  fd_ = -1;
  // After close(2) fails the descriptor is gone all the same (Linux), so never retry.
  if (::close(fd) != 0 && errno != EINTR) return sysErr("close");
  return {};
}

base::Result<FileID> StatID(const std::filesystem::path& path, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return base::Fail(sysErr("stat"));
  return FileID{st.st_dev, st.st_ino};
}

base::Error RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysErr("rename");
  return {};
}

base::Result<std::filesystem::path> RealPath(const std::filesystem::path& path) {
  char* got = ::realpath(path.c_str(), nullptr);
  if (got == nullptr) return base::Fail(sysErr("realpath"));
  std::filesystem::path out(got);
  std::free(got);
  return out;
}

base::Result<std::filesystem::path> RealPathBelow(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;
  std::filesystem::path cur = path;
  for (;;) {
    auto real = RealPath(cur);
    if (real) {
      std::filesystem::path out = *real;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
      return out;
    }
    const auto code = base::SystemCode(real.error());
    if (!code || code->category() != std::generic_category() || code->value() != ENOENT) {
      return base::Fail(real.error());
    }
    struct stat st {};
    if (::lstat(cur.c_str(), &st) == 0) {
      return base::Fail(base::Error::FromErrno(ENOENT, "realpath " + cur.string()));  // dangling
    }
    const std::filesystem::path parent = cur.parent_path();
    if (parent == cur || cur.filename().empty()) return base::Fail(real.error());
    missing.push_back(cur.filename());
    cur = parent;
  }
}

}  // namespace kestrova::fsutil
