#include "fsutil/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/context.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/random.h"
#include "fsutil/fileops.h"

namespace kestrova::fsutil {

namespace fs = std::filesystem;

namespace {

constexpr size_t kSeenLimit = 4096;
constexpr base::Duration kMissingWait = base::milliseconds(300);
constexpr base::Duration kFirstPause = base::milliseconds(1);
constexpr base::Duration kMaxPause = base::milliseconds(50);
// Names are drawn from 2^32 values; running into this many existing ones means something
// other than bad luck is going on.
constexpr int kTempNameTries = 100;

base::Error SysErr(int errnum, std::string_view op, const fs::path& path) {
  return base::Error::FromErrno(errnum, std::string(op) + " " + path.string());
}

// The key of path in both process-wide tables: its absolute, lexically clean form, or the
// path as given when it cannot be made absolute. Case is kept (see fsutil.h).
std::string PathKey(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return path.string();
  std::string key = abs.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// ---- per-path locks ----

struct PathLock {
  std::shared_mutex rw;
  int64_t holders = 0;
};

std::mutex g_table_mu;
std::unordered_map<std::string, std::shared_ptr<PathLock>> g_table;

// Holds the per-path lock of one key, shared or exclusive, for its lifetime. The entry
// exists only while someone uses it.
class PathLockGuard {
 public:
  PathLockGuard(const std::string& key, bool exclusive) : key_(key), exclusive_(exclusive) {
    {
      std::lock_guard lock(g_table_mu);
      auto& slot = g_table[key_];
      if (!slot) slot = std::make_shared<PathLock>();
      ++slot->holders;
      entry_ = slot;
    }
    if (exclusive_) {
      entry_->rw.lock();
    } else {
      entry_->rw.lock_shared();
    }
  }
  ~PathLockGuard() {
    if (exclusive_) {
      entry_->rw.unlock();
    } else {
      entry_->rw.unlock_shared();
    }
    std::lock_guard lock(g_table_mu);
    if (--entry_->holders == 0) g_table.erase(key_);
  }
  PathLockGuard(const PathLockGuard&) = delete;
  PathLockGuard& operator=(const PathLockGuard&) = delete;

 private:
  std::string key_;
  bool exclusive_;
  std::shared_ptr<PathLock> entry_;
};

// ---- seen paths ----

std::mutex g_seen_mu;
std::unordered_set<std::string> g_seen;

void SeenAdd(const std::string& key) {
  std::lock_guard lock(g_seen_mu);
  // Emptying the whole set when it is full keeps the bookkeeping to one operation per call;
  // the cost is only that a forgotten file is not waited for.
  if (g_seen.size() >= kSeenLimit) g_seen.clear();
  g_seen.insert(key);
}

bool SeenHas(const std::string& key) {
  std::lock_guard lock(g_seen_mu);
  return g_seen.contains(key);
}

void SeenRemove(const std::string& key) {
  std::lock_guard lock(g_seen_mu);
  g_seen.erase(key);
}

// ---- small system helpers ----

}  // namespace

base::Error WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode,
                            base::Clock& clock) {
  return WriteFileAtomic(
      path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
      mode, clock);
}

base::Error WriteFileAtomic(const fs::path& path, std::span<const uint8_t> data, mode_t mode,
                            base::Clock& clock) {
  const std::string name = path.filename().string();

  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::Errorf("fsutil: replace %s: target is a directory", name);
  }

  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  fs::path tmp;
  int fd = -1;
  int open_errno = 0;
  for (int i = 0; i < kTempNameTries; ++i) {
    tmp = dir / ("." + name + ".tmp-" + base::RandomDigits());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 0777);
    if (fd >= 0) break;
    open_errno = errno;
    if (open_errno != EEXIST && open_errno != EINTR) break;
  }
  if (fd < 0) {
    return base::Errorf("fsutil: create temporary file for %s: %w", name,
                        SysErr(open_errno, "open", tmp));
  }

  // From here on every failure closes the temporary file if still open and deletes it.
  auto fail = [&](base::Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };

  if (int e = base::WriteAll(fd, data); e != 0) {
    return fail(base::Errorf("fsutil: write %s: %w", name, SysErr(e, "write", tmp)));
  }
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    return fail(base::Errorf("fsutil: sync %s: %w", name, SysErr(errno, "sync", tmp)));
  }
  rc = ::close(fd);
  fd = -1;  // closed even when close reports an error
  if (rc != 0) {
    return fail(base::Errorf("fsutil: close %s: %w", name, SysErr(errno, "close", tmp)));
  }

  const std::string key = PathKey(path);
  base::Error rename_err;
  {
    PathLockGuard guard(key, /*exclusive=*/true);
    rename_err = RetryTransient(
        [&]() -> base::Error {
          if (::rename(tmp.c_str(), path.c_str()) == 0) return base::Error();
          return base::Error::FromErrno(errno, "rename " + tmp.string() + " " + path.string());
        },
        clock);
  }
  if (rename_err) return fail(base::Errorf("fsutil: replace %s: %w", name, rename_err));

  SeenAdd(key);
  // Best effort: the replacement is already visible to every reader.
  base::SyncDirectory(dir);
  RemoveStaleTemporaries(path, clock.Now());
  return base::Error();
}

void RemoveStaleTemporaries(const fs::path& path, base::Time now) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  auto entries = ListFolder(dir);
  if (!entries) return;  // a folder that cannot be read has nothing to sweep now
  const std::string prefix = "." + path.filename().string() + ".tmp-";
  for (const FolderEntry& e : *entries) {
    std::string_view entry(e.name);
    if (!entry.starts_with(prefix)) continue;
    // Only this name's temporaries: the random part is decimal digits, so ".a.tmp-1.tmp-5"
    // (a temporary of the file "a.tmp-1") is not one of "a".
    const std::string_view digits = entry.substr(prefix.size());
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (!e.regular || now - e.modified <= kStaleTemporaryAge) continue;
    ::unlink((dir / e.name).c_str());
  }
}

base::Result<std::vector<uint8_t>> ReadFileLimited(const fs::path& path, int64_t limit,
                                                   base::Clock& clock) {
  const std::string key = PathKey(path);
  int fd = -1;
  auto open_once = [&]() -> base::Error {
    PathLockGuard guard(key, /*exclusive=*/false);
    // O_NONBLOCK: opening a named pipe must not wait for a writer; it is refused below.
    int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f < 0) return SysErr(errno, "open", path);
    fd = f;
    return base::Error();
  };

  base::Error err = RetryTransient(open_once, clock);
  if (err && base::IsNotExist(err) && SeenHas(key)) {
    // Another process may be replacing a file we know: its name can be missing for a moment.
    const base::Duration deadline = clock.Monotonic() + kMissingWait;
    base::Duration pause = kFirstPause;
    while (err && base::IsNotExist(err) && clock.Monotonic() < deadline) {
      base::IgnoreError(clock.Sleep(base::Context::Background(), pause),
                        "a background sleep is never cut short");
      err = RetryTransient(open_once, clock);
      pause = std::min(2 * pause, kMaxPause);
    }
  }
  if (err) {
    if (base::IsNotExist(err)) SeenRemove(key);
    return base::Fail(err);
  }
  SeenAdd(key);

  base::FdCloser closer(fd);
  const std::string name = path.filename().string();
  struct stat st;
  if (::fstat(fd, &st) != 0) return base::Fail(SysErr(errno, "stat", path));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errorf("%s is not a regular file", name));
  if (limit < 0) return base::Fail(base::Errorf("%s: negative read limit %d", name, limit));

  // One byte more than the limit tells a file of exactly limit bytes from a longer one.
  const uint64_t want = limit == std::numeric_limits<int64_t>::max()
                            ? static_cast<uint64_t>(limit)
                            : static_cast<uint64_t>(limit) + 1;
  std::vector<uint8_t> out;
  const uint64_t size_hint = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) + 1 : 512;
  out.resize(static_cast<size_t>(std::min({want, size_hint, uint64_t{1} << 24})));
  uint64_t used = 0;
  while (used < want) {
    if (used == out.size()) {
      out.resize(static_cast<size_t>(std::min<uint64_t>(want, std::max<uint64_t>(2 * used, 4096))));
    }
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(SysErr(errno, "read", path));
    }
    if (n == 0) break;
    used += static_cast<uint64_t>(n);
  }
  out.resize(static_cast<size_t>(used));
  if (used > static_cast<uint64_t>(limit)) {
    return base::Fail(base::Errorf("%s exceeds %d bytes", name, limit));
  }
  return out;
}

}  // namespace kestrova::fsutil
