// Test support: runs code that waits on a FakeClock, moving the clock along from the test
// thread whenever the code is waiting on a timer.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/time.h"

namespace kestrova::testing {

// A fake clock whose wall time starts at the real time, so that it agrees with the time
// stamps the file system gives new files.
inline base::Time RealNow() {
  return std::chrono::time_point_cast<base::nanoseconds>(std::chrono::system_clock::now());
}

// Runs fn on a thread of its own. Each time at least `armed` timers of fn's thread are armed,
// calls before_step (if any) with the fake time elapsed so far and then advances the clock by
// step. Returns fn's result and stores the fake time that passed in *elapsed.
//
// Code that holds a deadline timer for its whole run (a context with a timeout) waits on two
// timers at once: pass armed = 2, or the clock moves on while fn is busy between its waits and
// charges it for time it never waited.
template <class F>
auto RunDriven(base::FakeClock& clock, base::Duration step, F&& fn,
               base::Duration* elapsed = nullptr,
               const std::function<void(base::Duration)>& before_step = {}, size_t armed = 1) {
  const base::Duration start = clock.Monotonic();
  // Only timers armed by fn's own thread move the clock: a timer of another thread (the
  // heartbeat of a lock fn just took) must not add to the time fn is charged with.
  std::promise<std::thread::id> worker_id;
  auto worker = worker_id.get_future();
  base::Duration end{};
  auto result =
      std::async(std::launch::async, [&clock, &end, &worker_id, f = std::forward<F>(fn)]() mutable {
        worker_id.set_value(std::this_thread::get_id());
        auto r = f();
        end = clock.Monotonic();
        return r;
      });
  const std::thread::id id = worker.get();
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    // A short real wait for the worker to reach its next timed wait (or to finish).
    if (clock.WaitForPendingFrom(id, armed, base::milliseconds(2))) {
      if (before_step) before_step(clock.Monotonic() - start);
      clock.Advance(step);
    }
  }
  auto r = result.get();
  if (elapsed != nullptr) *elapsed = end - start;
  return r;
}

}  // namespace kestrova::testing
