// Test support: runs code that waits on a FakeClock, moving the clock along from the test
// thread whenever the code is waiting on a timer.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <utility>

#include "base/clock.h"
#include "base/time.h"

namespace kestrova::fsutil::testutil {

// A fake clock whose wall time starts at the real time, so that it agrees with the time
// stamps the file system gives new files.
inline base::Time RealNow() {
  return std::chrono::time_point_cast<base::nanoseconds>(std::chrono::system_clock::now());
}

// Runs fn on a thread of its own. Each time a timer of clock is armed, calls before_step (if
// any) with the fake time elapsed so far and then advances the clock by step. Returns fn's
// result and stores the fake time that passed in *elapsed.
template <class F>
auto RunDriven(base::FakeClock& clock, base::Duration step, F&& fn,
               base::Duration* elapsed = nullptr,
               const std::function<void(base::Duration)>& before_step = {}) {
  const base::Duration start = clock.Monotonic();
  auto result = std::async(std::launch::async, std::forward<F>(fn));
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // A short real wait for the worker to reach its next timed wait (or to finish).
    if (clock.WaitForPending(1, base::milliseconds(2))) {
      if (before_step) before_step(clock.Monotonic() - start);
      clock.Advance(step);
    }
  }
  if (elapsed != nullptr) *elapsed = clock.Monotonic() - start;
  return result.get();
}

}  // namespace kestrova::fsutil::testutil
