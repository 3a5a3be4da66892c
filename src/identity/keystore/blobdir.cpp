#include "identity/keystore/blobdir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/fd.h"
#include "base/format.h"
#include "fsutil/fsutil.h"
#include "identity/keystore/keystore.h"
#include "platform/paths/paths.h"

namespace kestrova::keystore {

namespace fs = std::filesystem;

namespace {

// One lock per folder for the life of the process. Keys keep their letter case: Linux file
// names are case-sensitive, so folders whose names differ in case are different folders.
std::shared_ptr<std::shared_mutex> LockFor(const fs::path& dir) {
  static std::mutex mu;
  static auto* table = new std::map<std::string, std::shared_ptr<std::shared_mutex>>();
  std::lock_guard lock(mu);
  auto& slot = (*table)[dir.string()];
  if (!slot) slot = std::make_shared<std::shared_mutex>();
  return slot;
}

std::string Str(std::string_view s) { return std::string(s); }

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

BlobDir::BlobDir(fs::path dir) : dir_(std::move(dir)), lock_(LockFor(dir_)) {}

base::Result<std::vector<uint8_t>> BlobDir::Read(std::string_view name) const {
  const fs::path path = dir_ / name;
  std::shared_lock lock(*lock_);
  int fd = -1;
  base::Error err = fsutil::RetryTransient([&]() -> base::Error {
    // O_NONBLOCK: a named pipe planted under the name must not hang the open; it is refused
    // below as not a regular file.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return base::Error::FromErrno(errno, "open " + path.string());
    return base::Error();
  });
  if (err) {
    if (base::IsNotExist(err))
      return base::Fail(base::Errorf("keystore: load %q: %w", name, ErrNotFound));
    return base::Fail(base::Errorf("keystore: load %q: %w", name, err));
  }
  base::FdCloser closer(fd);

  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return base::Fail(base::Errorf("keystore: load %q: %w", name,
                                   base::Error::FromErrno(errno, "stat " + path.string())));
  }
  if (!S_ISREG(st.st_mode)) {
    return base::Fail(
        base::Errorf("keystore: load %q: not a regular file: %w", name, ErrSecretCorrupt));
  }
  // One byte more than the limit tells a file at the limit from a longer one; whatever the
  // file's size, no more is read.
  const size_t want = kMaxBlob + 1;
  std::vector<uint8_t> blob(std::min<size_t>(want, st.st_size > 0 ? st.st_size + 1 : 512));
  size_t used = 0;
  while (used < want) {
    if (used == blob.size()) blob.resize(std::min(want, 2 * used));
    ssize_t n = ::read(fd, blob.data() + used, blob.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Errorf("keystore: load %q: %w", name,
                                     base::Error::FromErrno(errno, "read " + path.string())));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  blob.resize(used);
  if (used > kMaxBlob) {
    return base::Fail(base::Errorf("keystore: load %q: blob exceeds %d bytes: %w", name, kMaxBlob,
                                   ErrSecretCorrupt));
  }
  return blob;
}

base::Error BlobDir::Write(std::string_view name, std::span<const uint8_t> blob) const {
  if (base::Error err = paths::MakePrivateDirs(dir_)) {
    return base::Errorf("keystore: save %q: %w", name, base::Errorf("create directory: %w", err));
  }
  RemoveStaleTemps(name, base::SystemClock().Now());
  std::unique_lock lock(*lock_);
  if (base::Error err = fsutil::WriteFileAtomic(dir_ / name, blob, 0600)) {
    return base::Errorf("keystore: save %q: %w", name, err);
  }
  return base::Error();
}

base::Error BlobDir::Remove(std::string_view name) const {
  const fs::path path = dir_ / name;
  std::unique_lock lock(*lock_);
  base::Error err = fsutil::RetryTransient([&]() -> base::Error {
    if (::unlink(path.c_str()) != 0)
      return base::Error::FromErrno(errno, "remove " + path.string());
    return base::Error();
  });
  if (!err) return base::Error();
  if (base::IsNotExist(err)) return base::Errorf("keystore: delete %q: %w", name, ErrNotFound);
  return base::Errorf("keystore: delete %q: %w", name, err);
}

void BlobDir::RemoveStaleTemps(std::string_view name, base::Time now) const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  const std::string prefix = "." + Str(name) + ".tmp-";
  const int dfd = ::dirfd(d);
  // Collected first: deleting while reading a directory may skip or repeat entries.
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    std::string_view entry(e->d_name);
    // Only this name's temporaries: the random part is decimal digits, so ".a.tmp-1.tmp-5"
    // (a temporary of the entry "a.tmp-1") is not one of "a".
    if (!entry.starts_with(prefix) || !AllDigits(entry.substr(prefix.size()))) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const base::Time mtime{std::chrono::seconds(st.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
    if (now - mtime > kStaleTempAge) stale.emplace_back(entry);
  }
  for (const std::string& entry : stale) ::unlinkat(dfd, entry.c_str(), 0);
  ::closedir(d);
}

}  // namespace kestrova::keystore
