#include "identity/initlock.h"

#include <atomic>
#include <memory>
#include <semaphore>

#include "base/format.h"
#include "fsutil/lock.h"
#include "identity/files.h"

namespace kestrova::identity {

namespace {

// The process-wide identity mutex. A semaphore rather than a mutex, because the release
// function may run on another thread than the one that took it.
std::binary_semaphore& identityMutex() {
  static std::binary_semaphore sem(1);
  return sem;
}

struct Held {
  fsutil::UnlockFunc unlock;
  std::atomic<bool> released{false};

  base::Error Release() {
    if (released.exchange(true)) return {};
    base::Error err = unlock();
    identityMutex().release();
    return err;
  }
  ~Held() { base::IgnoreError(Release(), "a caller that wants the result calls Release itself"); }
};

}  // namespace

base::Result<ReleaseFunc> lockSecrets(const std::filesystem::path& dir, base::Clock& clock) {
  identityMutex().acquire();
  fsutil::LockOptions options{.wait = kLockWait, .stale_after = kLockStaleAfter, .poll = kLockPoll};
  auto unlock = fsutil::LockFileWith(dir / kLockFile, options, clock);
  if (!unlock) {
    identityMutex().release();
    return base::Fail(base::Errorf("identity: %w", unlock.error()));
  }
  auto held = std::make_shared<Held>();
  held->unlock = std::move(*unlock);
  return ReleaseFunc([held] { return held->Release(); });
}

}  // namespace kestrova::identity
