// Cross-process lock files.
//
// A lock file holds the 16 random bytes of its holder's token and nothing else (mode 0600).
// Its existence is the lock; its modification time is the holder's heartbeat, renewed every
// stale_after / 4 while held.
//
// The holder also keeps an exclusive flock on the open lock file for as long as it holds the
// lock. A waiter breaks a file only after it has taken that flock without blocking and
// confirmed that the path still names the very file it locked. So a holder that is alive is
// never broken, however late its heartbeat, while the file of a holder that died (its flock
// went with it) is broken at once, whatever its age; and two waiters racing on one file can
// no longer delete each other's fresh lock file. On a file system without flock support the
// age alone decides: a waiter that finds the file's time stamp stale_after or more away from
// the current time may break it.
//
// A permission error fails at once: it does not go away by waiting.
#pragma once

#include <filesystem>
#include <functional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::fsutil {

// Every time-out of LockFileWith wraps this sentinel.
inline const base::Error ErrLockTimeout =
    base::Error::New("fsutil: timed out waiting for the lock file");

// Options of one acquisition; zero or less means the default.
struct LockOptions {
  // How long to keep trying before giving up (default 20 s).
  base::Duration wait{0};
  // Age of the lock file's time stamp, in either direction, from which it counts as stale
  // (default 10 s); a quarter of it is the heartbeat period.
  base::Duration stale_after{0};
  // Pause between attempts while waiting and between attempts to delete at release (5 ms).
  base::Duration poll{0};
};

// Releases a lock. The first call releases and returns the release's result; every later
// call, from any thread, does nothing and returns null. Dropping the last copy without
// calling it releases the lock too.
using UnlockFunc = std::function<base::Error()>;

// Takes the lock file at path, waiting for another holder up to options.wait. Time-outs wrap
// ErrLockTimeout; a wait that ctx ends first fails at once wrapping ctx's error, and leaves no
// file of its own. The lock excludes every other acquirer, in this process or another; callers
// that lock one file from several threads also hold a mutex of their own around it.
base::Result<UnlockFunc> LockFileWith(const base::Context& ctx, const std::filesystem::path& path,
                                      LockOptions options,
                                      base::Clock& clock = base::SystemClock());

// The same for callers with nothing to cancel the wait: only the time-out ends it.
inline base::Result<UnlockFunc> LockFileWith(const std::filesystem::path& path, LockOptions options,
                                             base::Clock& clock = base::SystemClock()) {
  return LockFileWith(base::Context::Background(), path, options, clock);
}

}  // namespace kestrova::fsutil
