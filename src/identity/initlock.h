// The directory lock of the identity directory: one process-wide mutex, then the lock file
// ".keys.lock" of the directory. It guards the loading and replacing of the device's secrets
// and every read-modify-write of the directory's stores against other tasks of this process
// and against other processes using the same directory.
//
// Lock order: a store's own mutex, then the directory lock; the device's operation lock
// before the directory lock before its state lock.
#pragma once

#include <filesystem>
#include <functional>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::identity {

// Options of the ".keys.lock" acquisition.
inline constexpr base::Duration kLockWait = base::seconds(20);
inline constexpr base::Duration kLockStaleAfter = base::seconds(10);
inline constexpr base::Duration kLockPoll = base::milliseconds(5);

// Releases the directory lock: the lock file first, then, in every case, the process-wide
// mutex; returns the lock file's release error. Only the first call releases (later calls
// return null), from any thread; dropping the last copy uncalled releases too.
using ReleaseFunc = std::function<base::Error()>;

// Takes the process-wide identity mutex (one for the whole process, whatever the directory),
// then ".keys.lock" in dir, waiting at most 20 s for another holder. Failures read
// "identity: %w" around the lock file's error; a time-out matches fsutil::ErrLockTimeout.
// Not re-entrant: a thread holding the lock must not take it again.
base::Result<ReleaseFunc> lockSecrets(const std::filesystem::path& dir,
                                      base::Clock& clock = base::SystemClock());

}  // namespace kestrova::identity
