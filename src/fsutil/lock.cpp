#include "fsutil/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/random.h"
#include "base/task.h"
#include "fsutil/lock_internal.h"
#include "fsutil/transient.h"

namespace kestrova::fsutil {

namespace fs = std::filesystem;

namespace {

constexpr base::Duration kDefaultWait = base::seconds(20);
constexpr base::Duration kDefaultStaleAfter = base::seconds(10);
constexpr base::Duration kDefaultPoll = base::milliseconds(5);
constexpr int kRemoveAttempts = 50;
constexpr size_t kTokenReadLimit = 64;

using Token = std::array<uint8_t, 16>;

base::Error lockSysErr(int errnum, std::string_view op, const fs::path& path) {
  return base::Error::FromErrno(errnum, std::string(op) + " " + path.string());
}

base::Time ModTime(const struct stat& st) {
  return base::Time(base::seconds(st.st_mtim.tv_sec) + base::nanoseconds(st.st_mtim.tv_nsec));
}

struct timespec ToTimespec(base::Time t) {
  const int64_t ns = t.time_since_epoch().count();
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1'000'000'000;
    ts.tv_sec -= 1;
  }
  return ts;
}

// Takes an exclusive flock without blocking. Returns 0, EWOULDBLOCK when another open file
// holds it, or another errno when the file system cannot lock.
int TryFlock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno == EAGAIN ? EWOULDBLOCK : errno;
  }
}

// Errors by which flock says the file system has no locks at all (as opposed to a lock
// being held); the lock then rests on the lock file's age alone.
bool FlockUnsupported(int err) {
  return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

// The content of a lock file opened by the caller, at most kTokenReadLimit bytes.
base::Result<std::vector<uint8_t>> ReadOpenToken(int fd, const fs::path& path) {
  std::vector<uint8_t> buf(kTokenReadLimit + 1);
  size_t used = 0;
  while (used < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(lockSysErr(errno, "read", path));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > kTokenReadLimit) {
    return base::Fail(base::Errorf("%s exceeds %d bytes", path.filename().string(),
                                   static_cast<int64_t>(kTokenReadLimit)));
  }
  buf.resize(used);
  return buf;
}

// Opens path for reading (a named pipe must not block the open). -1 and errno on failure.
int OpenForRead(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

base::Result<std::vector<uint8_t>> ReadToken(const fs::path& path) {
  int fd = OpenForRead(path);
  if (fd < 0) return base::Fail(lockSysErr(errno, "open", path));
  auto content = ReadOpenToken(fd, path);
  ::close(fd);
  return content;
}

bool SameToken(const std::vector<uint8_t>& content, const Token& token) {
  return std::equal(content.begin(), content.end(), token.begin(), token.end());
}

enum class AttemptKind { kOk, kExists, kPermission, kOther };

struct Attempt {
  AttemptKind kind = AttemptKind::kOther;
  base::Error err;
  int fd = -1;
};

// Creates the lock file exclusively, takes its flock and writes the token. On success the
// file stays open: its flock lasts as long as the descriptor.
Attempt CreateExclusive(const fs::path& path, const Token& token) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    AttemptKind kind = AttemptKind::kOther;
    if (e == EEXIST) kind = AttemptKind::kExists;
    if (e == EACCES || e == EPERM) kind = AttemptKind::kPermission;
    return {kind, lockSysErr(e, "open", path), -1};
  }
  if (int e = TryFlock(fd); e != 0 && !FlockUnsupported(e)) {
    // A waiter took the flock of our brand-new file before we could (it found the flock
    // free), and that waiter deletes it: leave the file to it and count this attempt as
    // finding the lock taken.
    ::close(fd);
    return {AttemptKind::kExists, lockSysErr(e, "flock", path), -1};
  } else if (e == 0) {
    // A waiter may have found the flock free between our create and our flock, taken it,
    // deleted the file and let go again: then the path no longer names our file, which is
    // no lock at all. Count that as finding the lock taken too.
    struct stat mine, named;
    if (::fstat(fd, &mine) != 0 || ::lstat(path.c_str(), &named) != 0 ||
        mine.st_dev != named.st_dev || mine.st_ino != named.st_ino) {
      ::close(fd);
      return {AttemptKind::kExists, base::Errorf("lock file %s was broken", path.string()), -1};
    }
  }
  size_t done = 0;
  int write_errno = 0;
  while (done < token.size()) {
    ssize_t n = ::write(fd, token.data() + done, token.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      write_errno = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (write_errno != 0) {
    // Delete while still holding the flock, so no waiter can mistake it for a dead lock.
    ::unlink(path.c_str());
    ::close(fd);
    return {
        AttemptKind::kOther,
        base::Errorf("write lock token: %w", base::Join({lockSysErr(write_errno, "write", path)})),
        -1};
  }
  return {AttemptKind::kOk, base::Error(), fd};
}

internal::TokenSource& TokenSourceSlot() {
  static internal::TokenSource source;
  return source;
}

base::Error FillToken(Token& token) {
  if (const internal::TokenSource& source = TokenSourceSlot()) return source(token);
  return base::TryRandomFill(token);
}

enum class StaleResult { kGone, kBroken, kNotBroken };

// The stale check of a waiter. A lock file whose flock nobody holds has no live holder (every
// holder keeps it from creating the file until it lets go), so it is deleted at once; the age
// rule (a time stamp stale_after or more away from now) decides only where flock cannot. Either
// way it is deleted only while the path still names the file that was looked at; a lock file
// is deleted whoever wrote it, so the token is not read.
StaleResult BreakStale(const fs::path& path, base::Duration stale_after, base::Clock& clock) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP) {
    // A symbolic link is nothing a holder made; look at the link itself.
    fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) return errno == ENOENT ? StaleResult::kGone : StaleResult::kNotBroken;
  base::FdCloser closer(fd);

  struct stat held;
  if (::fstat(fd, &held) != 0) return StaleResult::kNotBroken;
  bool flocked = false;
  if (S_ISREG(held.st_mode)) {
    if (int e = TryFlock(fd); e == 0) {
      flocked = true;
    } else if (!FlockUnsupported(e)) {
      return StaleResult::kNotBroken;  // its holder is alive, however old its time stamp
    }
  }
  if (!flocked) {
    base::Duration age = clock.Now() - ModTime(held);
    if (age < base::Duration::zero()) age = -age;
    if (age < stale_after) return StaleResult::kNotBroken;
  }
  // Holding the flock (and the open file, so its inode number cannot be reused), check that
  // the path still names this file: its holder may have released it, and another waiter may
  // have broken it and put a fresh lock file in its place.
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0) {
    return errno == ENOENT ? StaleResult::kGone : StaleResult::kNotBroken;
  }
  if (now.st_dev != held.st_dev || now.st_ino != held.st_ino) return StaleResult::kNotBroken;
  if (::unlink(path.c_str()) != 0) return StaleResult::kNotBroken;
  return StaleResult::kBroken;
}

// One held lock: the open, flocked lock file, its token and its heartbeat task.
class HeldLock {
 public:
  HeldLock(fs::path path, const Token& token, int fd, const LockOptions& options,
           base::Clock& clock)
      : path_(std::move(path)), token_(token), fd_(fd), options_(options), clock_(clock) {}
  ~HeldLock() {
    base::IgnoreError(Release(), "a caller that wants the result calls Release itself");
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  void StartHeartbeat() {
    base::Duration period = options_.stale_after / 4;
    if (period <= base::Duration::zero()) period = base::milliseconds(1);
    heartbeat_ = std::make_unique<base::TaskGroup>();
    heartbeat_->Go([this, period](const base::Context& ctx) {
      while (!clock_.Sleep(ctx, period)) Touch();
      return base::Error();
    });
  }

  base::Error Release() {
    std::lock_guard lock(release_mu_);
    if (released_) return base::Error();
    released_ = true;
    // Stop and join the heartbeat first: it must never touch the file once we let go.
    heartbeat_.reset();
    base::Error err = RemoveLock();
    // Only now let go of the flock: a waiter that locks the file afterwards finds the path
    // no longer naming it.
    ::close(fd_);
    fd_ = -1;
    return err;
  }

 private:
  // Renews the time stamp when the file still holds our token; every failure is ignored
  // (a foreign or missing token means someone else's file, left alone).
  void Touch() {
    int fd = OpenForRead(path_);
    if (fd < 0) return;
    auto content = ReadOpenToken(fd, path_);
    if (content && SameToken(*content, token_)) {
      const struct timespec now = ToTimespec(clock_.Now());
      const struct timespec times[2] = {now, now};
      ::futimens(fd, times);
    }
    ::close(fd);
  }

  base::Error RemoveLock() {
    base::Error last;
    for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
      if (attempt > 0) {
        base::IgnoreError(clock_.Sleep(base::Context::Background(), options_.poll),
                          "a background sleep is never cut short");
      }
      auto content = ReadToken(path_);
      if (!content) {
        if (base::IsNotExist(content.error())) return base::Error();
        last = content.error();
        continue;
      }
      if (!SameToken(*content, token_)) return base::Error();
      if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
        last = lockSysErr(errno, "remove", path_);
        continue;
      }
      return base::Error();
    }
    return base::Errorf("fsutil: lock: remove %s: %w", path_.filename().string(), last);
  }

  const fs::path path_;
  const Token token_;
  int fd_;
  const LockOptions options_;
  base::Clock& clock_;
  std::mutex release_mu_;
  bool released_ = false;
  std::unique_ptr<base::TaskGroup> heartbeat_;
};

}  // namespace

void internal::SetLockTokenSource(TokenSource source) { TokenSourceSlot() = std::move(source); }

base::Result<UnlockFunc> LockFileWith(const base::Context& ctx, const fs::path& path,
                                      LockOptions options, base::Clock& clock) {
  if (options.wait <= base::Duration::zero()) options.wait = kDefaultWait;
  if (options.stale_after <= base::Duration::zero()) options.stale_after = kDefaultStaleAfter;
  if (options.poll <= base::Duration::zero()) options.poll = kDefaultPoll;

  Token token;
  if (base::Error err = FillToken(token)) {
    return base::Fail(base::Errorf("fsutil: lock: generate token: %w", err));
  }

  const std::string name = path.filename().string();
  const base::Duration deadline = clock.Monotonic() + options.wait;
  for (;;) {
    Attempt attempt = CreateExclusive(path, token);
    switch (attempt.kind) {
      case AttemptKind::kOk: {
        auto held = std::make_shared<HeldLock>(path, token, attempt.fd, options, clock);
        held->StartHeartbeat();
        return UnlockFunc([held] { return held->Release(); });
      }
      case AttemptKind::kOther:
        return base::Fail(base::Errorf("fsutil: lock: create %s: %w", name, attempt.err));
      case AttemptKind::kExists:
        // A gone or broken file: try again at once, without a pause or a look at the clock.
        if (BreakStale(path, options.stale_after, clock) != StaleResult::kNotBroken) continue;
        break;
      case AttemptKind::kPermission:
        // Waiting helps only where the denial may pass; on Linux it never does.
        if (!IsTransient(attempt.err)) {
          return base::Fail(base::Errorf("fsutil: lock: create %s: %w", name, attempt.err));
        }
        break;
    }
    if (clock.Monotonic() >= deadline) {
      if (attempt.kind == AttemptKind::kPermission) {
        return base::Fail(
            base::Errorf("fsutil: lock: create %s: %v: %w", name, attempt.err, ErrLockTimeout));
      }
      return base::Fail(base::Errorf("fsutil: lock: %s held by another process for %v: %w", name,
                                     options.wait, ErrLockTimeout));
    }
    if (base::Error err = clock.Sleep(ctx, options.poll)) {
      return base::Fail(base::Errorf("fsutil: lock: wait for %s: %w", name, err));
    }
  }
}

}  // namespace kestrova::fsutil
