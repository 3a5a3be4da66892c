#include "fsutil/transient.h"

#include <algorithm>
#include <system_error>

#include "base/context.h"
#include "base/task.h"

namespace kestrova::fsutil {

namespace {

constexpr base::Duration kRetryBudget = base::seconds(1);
constexpr base::Duration kTransientFirstPause = base::milliseconds(1);
constexpr base::Duration kTransientMaxPause = base::milliseconds(50);

bool IsTransientCode(const std::error_code& code) {
  return code == std::errc::device_or_resource_busy || code == std::errc::text_file_busy;
}

}  // namespace

bool IsTransient(const base::Error& err) {
  if (!err) return false;
  if (auto code = err.OwnCode(); code && IsTransientCode(*code)) return true;
  for (const base::Error& cause : err.Causes()) {
    if (IsTransient(cause)) return true;
  }
  return false;
}

base::Error RetryTransient(const std::function<base::Error()>& op, base::Clock& clock) {
  const base::Duration deadline = clock.Monotonic() + kRetryBudget;
  base::Duration pause = kTransientFirstPause;
  for (;;) {
    base::Error err = base::CatchPanic(op);
    // The deadline is looked at only after a failed attempt, so the last attempt may start
    // just before it.
    if (!err || !IsTransient(err) || clock.Monotonic() > deadline) return err;
    base::IgnoreError(clock.Sleep(base::Context::Background(), pause),
                      "a background sleep is never cut short");
    pause = std::min(2 * pause, kTransientMaxPause);
  }
}

}  // namespace kestrova::fsutil
