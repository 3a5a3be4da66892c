#include "base/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace kestrova::base {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, FiresInDeadlineOrderAtTheirOwnTime) {
  FakeClock clock;
  const Duration origin = clock.Monotonic();
  const Time wall = clock.Now();
  std::vector<std::string> fired;
  std::vector<Duration> at;
  auto record = [&](std::string name) {
    return [&, name] {
      fired.push_back(name);
      at.push_back(clock.Monotonic() - origin);
    };
  };
  auto t3 = clock.AfterFunc(3s, record("c"));
  auto t1 = clock.AfterFunc(1s, record("a"));
  auto t2 = clock.AfterFunc(2s, record("b"));
  auto t1b = clock.AfterFunc(1s, record("a2"));  // same deadline: creation order
  auto t9 = clock.AfterFunc(9s, record("late"));
  EXPECT_EQ(clock.Pending(), 5u);
  clock.Advance(999ms);
  EXPECT_TRUE(fired.empty());
  clock.Advance(2001ms);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "a2", "b", "c"}));
  EXPECT_EQ(at, (std::vector<Duration>{1s, 1s, 2s, 3s}));
  EXPECT_EQ(clock.Monotonic() - origin, 3s);
  EXPECT_EQ(clock.Now(), wall + 3s);
  EXPECT_EQ(clock.Pending(), 1u);
}

TEST(FakeClockTest, TimersArmedByCallbacksFireWithinTheWindow) {
  FakeClock clock;
  std::vector<std::string> fired;
  TimerPtr inner, outside;
  auto outer = clock.AfterFunc(1s, [&] {
    fired.push_back("outer");
    inner = clock.AfterFunc(1s, [&] { fired.push_back("inner"); });
    outside = clock.AfterFunc(5s, [&] { fired.push_back("outside"); });
  });
  clock.Advance(3s);
  EXPECT_EQ(fired, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(clock.Pending(), 1u);
  clock.Advance(3s);
  EXPECT_EQ(fired.back(), "outside");
}

TEST(FakeClockTest, StopResetAndZeroDelay) {
  FakeClock clock;
  int n = 0;
  auto t = clock.AfterFunc(2s, [&] { ++n; });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  clock.Advance(5s);
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(t->Reset(1s)) << "was stopped";
  EXPECT_TRUE(t->Reset(3s)) << "was pending; now moved";
  clock.Advance(2s);
  EXPECT_EQ(n, 0);
  clock.Advance(1s);
  EXPECT_EQ(n, 1);
  EXPECT_FALSE(t->Reset(1s)) << "had fired";
  clock.Advance(1s);
  EXPECT_EQ(n, 2);

  auto zero = clock.AfterFunc(0s, [&] { n += 10; });
  auto negative = clock.AfterFunc(-1s, [&] { n += 100; });
  EXPECT_EQ(n, 2) << "never inside AfterFunc";
  clock.Advance(0s);
  EXPECT_EQ(n, 112);
}

TEST(FakeClockTest, WaitForPendingFromCountsOnlyThatThreadsTimers) {
  FakeClock clock;
  TimerPtr other;
  std::thread([&] { other = clock.AfterFunc(1s, [] {}); }).join();
  EXPECT_TRUE(clock.WaitForPending(1, 10ms));
  EXPECT_FALSE(clock.WaitForPendingFrom(std::this_thread::get_id(), 1, 10ms));
  TimerPtr mine = clock.AfterFunc(1s, [] {});
  EXPECT_TRUE(clock.WaitForPendingFrom(std::this_thread::get_id(), 1, 10ms));
  mine->Stop();
  EXPECT_FALSE(clock.WaitForPendingFrom(std::this_thread::get_id(), 1, 10ms));
  other->Stop();
}

TEST(FakeClockTest, SetWallMovesOnlyTheWallClock) {
  FakeClock clock;
  const Duration mono = clock.Monotonic();
  bool fired = false;
  auto t = clock.AfterFunc(1s, [&] { fired = true; });
  clock.SetWall(FromUnixMilli(0));
  EXPECT_EQ(clock.Now(), FromUnixMilli(0));
  EXPECT_EQ(clock.Monotonic(), mono);
  EXPECT_EQ(clock.Elapsed(), mono) << "a wall clock step is no elapsed time";
  EXPECT_FALSE(fired);
  EXPECT_EQ(FakeClock(FromUnixMilli(5)).Now(), FromUnixMilli(5));
}

TEST(FakeClockTest, SleepFinishesWhenAdvancedAndReturnsAtOnceOnCancel) {
  FakeClock clock;
  Error slept = Error::New("unset");
  std::thread t([&] { slept = clock.Sleep(Context(), 10s); });
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(10s);
  t.join();
  EXPECT_FALSE(slept);

  auto [ctx, cancel] = WithCancel(Context());
  std::thread t2([&, ctx = ctx] { slept = clock.Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.WaitForPending(1));
  cancel();
  t2.join();
  EXPECT_TRUE(slept == Canceled);
  EXPECT_EQ(clock.Pending(), 0u) << "the sleep's timer is released";

  EXPECT_TRUE(clock.Sleep(ctx, 1s) == Canceled) << "an ended context does not sleep";
  EXPECT_FALSE(clock.Sleep(Context(), 0s));
  EXPECT_FALSE(clock.WaitForPending(1, 1ms));
}

TEST(FakeClockTest, SleepEndsAtTheContextDeadline) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context(), clock, 1s);
  Error slept;
  std::thread t([&, ctx = ctx] { slept = clock.Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.WaitForPending(2));  // the deadline and the sleep
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(slept == DeadlineExceeded);
  cancel();
}

TEST(SystemClockTest, Basics) {
  Clock& clock = SystemClock();
  const auto now = std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(clock.Now() - now), 5s);
  const Duration m1 = clock.Monotonic();
  EXPECT_LE(m1, clock.Monotonic());
  // Elapsed time keeps pace with monotonic time while the machine is awake: read around the
  // same span, it is at least as long and nowhere near as long as a suspend would make it.
  const Duration e0 = clock.Elapsed();
  const Duration m0 = clock.Monotonic();
  while (clock.Monotonic() - m0 < 2ms) {
  }
  const Duration spanM = clock.Monotonic() - m0;
  const Duration spanE = clock.Elapsed() - e0;
  EXPECT_GE(spanE, spanM);
  EXPECT_LT(spanE, spanM + 10s);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  auto push = [&](int v) {
    return [&, v] {
      std::lock_guard lock(mu);
      order.push_back(v);
      cv.notify_all();
    };
  };
  auto never = clock.AfterFunc(1h, push(3));
  auto soon = clock.AfterFunc(0s, push(1));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !order.empty(); }));
  }
  EXPECT_TRUE(never->Stop());
  EXPECT_FALSE(soon->Stop());
  EXPECT_TRUE(soon->Reset(1h) == false);
  EXPECT_TRUE(soon->Stop());
  EXPECT_EQ(order, std::vector<int>{1});
}

}  // namespace
}  // namespace kestrova::base
