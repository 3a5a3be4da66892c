// The injected source of time. Every timed behaviour goes through a Clock so that tests can
// replace it with FakeClock and never wait on real time for a timer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/time.h"

namespace kestrova::base {

class Context;

// A delayed call handed out by Clock::AfterFunc.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the call; true when the timer was still pending.
  virtual bool Stop() = 0;
  // Re-arms the timer to fire d from now (also after it fired or was stopped); true when it
  // was still pending.
  virtual bool Reset(Duration d) = 0;
};
using TimerPtr = std::shared_ptr<Timer>;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual Time Now() = 0;
  // Monotonic time since an arbitrary origin; use it for elapsed times.
  virtual Duration Monotonic() = 0;
  // Like Monotonic, but counting the time the machine spent suspended too: the real time that
  // passed, whatever the wall clock did meanwhile. Monotonic unless a clock knows better.
  virtual Duration Elapsed() { return Monotonic(); }
  // Calls fn once, d from now, on a clock-owned thread (SystemClock) or inside Advance
  // (FakeClock). fn must be short and must not block: post real work elsewhere.
  virtual TimerPtr AfterFunc(Duration d, std::function<void()> fn) = 0;

  // Waits for d or until ctx ends. Returns null after the full wait, else ctx's error.
  Error Sleep(const Context& ctx, Duration d);
};

// The process-wide real clock.
Clock& SystemClock();

// A clock for tests. Time moves only through Advance and Set; due timers fire inside
// Advance on the calling thread, in deadline order (ties in creation order). A timer armed
// with a non-positive delay fires at the next Advance (Advance(0) included).
class FakeClock final : public Clock {
 public:
  // Starts at 2023-11-14T22:13:20Z unless told otherwise.
  explicit FakeClock(Time start = FromUnixMilli(1'700'000'000'000));
  ~FakeClock() override;

  Time Now() override;
  Duration Monotonic() override;
  TimerPtr AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves both clocks forward by d, firing every timer that falls due, including timers
  // that callbacks arm within the window.
  void Advance(Duration d);
  // Steps the wall clock alone (a system clock change); monotonic time and timers stay.
  void SetWall(Time t);
  // The number of armed timers.
  size_t Pending() const;
  // Blocks (real time, at most timeout) until at least n timers are armed; true on success.
  // Lets a test wait for another thread to reach its timed wait before advancing.
  bool WaitForPending(size_t n, Duration timeout = seconds(10)) const;
  // The same, counting only timers armed on thread: lets a test drive the clock while one
  // worker is in a timed wait, and not while only other threads' timers (a heartbeat) wait.
  bool WaitForPendingFrom(std::thread::id thread, size_t n, Duration timeout = seconds(10)) const;

  struct Core;  // shared with the timers it hands out

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace kestrova::base
