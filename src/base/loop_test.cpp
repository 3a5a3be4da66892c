#include "base/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace kestrova::base {
namespace {

using namespace std::chrono_literals;

// A one-shot gate that a closure on the loop waits on, to hold the loop busy.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Returns once everything posted to the loop before it has run (the queue is FIFO).
void Barrier(Loop& loop) {
  ASSERT_TRUE(loop.Call(Context(), [] {}).has_value());
}

TEST(LoopTest, CallRunsOnTheLoopThread) {
  FakeClock clock;
  Loop loop(clock);
  loop.Start();
  auto id = loop.Call(Context(), [&] {
    EXPECT_TRUE(loop.OnLoopThread());
    return std::this_thread::get_id();
  });
  ASSERT_TRUE(id.has_value());
  EXPECT_NE(*id, std::this_thread::get_id());
  EXPECT_FALSE(loop.OnLoopThread());

  std::thread::id posted_id;
  ASSERT_TRUE(loop.Post([&] { posted_id = std::this_thread::get_id(); }));
  Barrier(loop);
  EXPECT_EQ(posted_id, *id);

  auto sum = loop.Call<int>(Context(), std::function<int()>([] { return 40 + 2; }));
  EXPECT_EQ(sum.value(), 42);
}

TEST(LoopTest, NestedCallOnLoopThreadRunsInline) {
  FakeClock clock;
  Loop loop(clock);
  loop.Start();
  auto r = loop.Call(Context(), [&] { return loop.Call(Context(), [] { return 7; }).value(); });
  EXPECT_EQ(r.value(), 7);
}

TEST(LoopTest, PostsRunInOrder) {
  FakeClock clock;
  Loop loop(clock);
  std::vector<int> seen;  // touched only on the loop thread
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(loop.Post([&, i] { seen.push_back(i); }));
  loop.Start();
  Barrier(loop);
  ASSERT_EQ(seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
}

TEST(LoopTest, PanicDoesNotKillTheLoop) {
  FakeClock clock;
  Loop loop(clock);
  std::vector<std::string> panics;
  loop.SetPanicHandler([&](const Error& e) { panics.push_back(e.Text()); });
  loop.Start();
  ASSERT_TRUE(loop.Post([] { throw std::runtime_error("boom"); }));
  auto r = loop.Call(Context(), [] { return 1; });
  EXPECT_EQ(r.value(), 1) << "the loop survived the throw";
  EXPECT_EQ(panics, std::vector<std::string>{"panic: boom"});

  auto failed = loop.Call(Context(), []() -> int { throw std::logic_error("bad state"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "panic: bad state");
  EXPECT_EQ(panics.size(), 1u) << "a Call's panic goes back to its caller";
}

TEST(LoopTest, StopDrainsQueuedWorkThenRefuses) {
  FakeClock clock;
  Loop loop(clock);
  Gate gate;
  int ran = 0;
  loop.Start();
  ASSERT_TRUE(loop.Post([&] { gate.Wait(); }));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(loop.Post([&] { ++ran; }));
  std::thread stopper([&] { loop.Stop(); });
  gate.Open();
  stopper.join();
  EXPECT_EQ(ran, 10) << "Stop runs what was queued before it";
  EXPECT_FALSE(loop.Post([] {}));
  auto r = loop.Call(Context(), [] { return 1; });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrLoopStopped));
  EXPECT_EQ(r.error().Text(), "loop stopped");
}

// An owner may free what the closures use once Stop returns, whichever thread called it.
TEST(LoopTest, ConcurrentStopsEachWaitForTheQueuedWork) {
  FakeClock clock;
  Loop loop(clock);
  Gate entered, gate;
  std::atomic<int> ran{0}, returned{0}, early{0};
  loop.Start();
  ASSERT_TRUE(loop.Post([&] {
    entered.Open();
    gate.Wait();
  }));
  ASSERT_TRUE(loop.Post([&] { ++ran; }));
  entered.Wait();
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 2; ++i) {
    stoppers.emplace_back([&] {
      loop.Stop();
      if (ran == 0) ++early;
      ++returned;
    });
  }
  std::this_thread::sleep_for(50ms);  // both stoppers are inside Stop by now
  EXPECT_EQ(returned, 0) << "Stop returned while a closure was blocked";
  gate.Open();
  for (auto& t : stoppers) t.join();
  EXPECT_EQ(early, 0) << "Stop returned before the queued closure ran";
  EXPECT_EQ(ran, 1);
}

TEST(LoopTest, StopFromLoopClosureFinishesTheQueue) {
  FakeClock clock;
  Loop loop(clock);
  Gate gate;
  int after = 0;
  bool post_refused = false;
  loop.Start();
  ASSERT_TRUE(loop.Post([&] {
    gate.Wait();
    loop.Stop();  // must not wait for itself
    post_refused = !loop.Post([] {});
  }));
  ASSERT_TRUE(loop.Post([&] { ++after; }));
  gate.Open();
  loop.Stop();
  EXPECT_TRUE(post_refused);
  EXPECT_EQ(after, 1);
  EXPECT_FALSE(loop.OnLoopThread());
}

TEST(LoopTest, CallOnLoopStoppedBeforeStartFails) {
  FakeClock clock;
  auto loop = std::make_unique<Loop>(clock);
  Result<int> r = 0;
  std::thread caller([&] { r = loop->Call(Context(), [] { return 1; }); });
  std::this_thread::sleep_for(20ms);  // lets the Call queue; either order gives the same result
  loop->Stop();
  caller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrLoopStopped));
}

TEST(LoopTest, CallReturnsWhenContextEnds) {
  FakeClock clock;
  Loop loop(clock);
  Gate gate;
  loop.Start();
  ASSERT_TRUE(loop.Post([&] { gate.Wait(); }));  // the loop is busy
  auto [ctx, cancel] = WithTimeout(Context(), clock, 1s);
  Result<int> r = 0;
  std::thread caller([&, ctx = ctx] { r = loop.Call(ctx, [] { return 1; }); });
  clock.Advance(1s);
  caller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), DeadlineExceeded));
  gate.Open();
  cancel();
}

TEST(LoopTest, PostFailsWhenQueueIsFull) {
  FakeClock clock;
  Loop loop(clock, 2);
  EXPECT_TRUE(loop.Post([] {}));
  EXPECT_TRUE(loop.Post([] {}));
  EXPECT_FALSE(loop.Post([] {}));
  loop.Start();
  Barrier(loop);
  EXPECT_TRUE(loop.Post([] {}));
}

TEST(LoopTest, PostAfterFiresOnLoopThreadWhenClockAdvances) {
  FakeClock clock;
  Loop loop(clock);
  loop.Start();
  auto loop_id = loop.Call(Context(), [] { return std::this_thread::get_id(); }).value();
  std::atomic<int> fired{0};
  std::thread::id fired_on;
  TimerPtr t = loop.PostAfter(5s, [&] {
    fired_on = std::this_thread::get_id();
    ++fired;
  });
  clock.Advance(4999ms);
  Barrier(loop);
  EXPECT_EQ(fired.load(), 0);
  clock.Advance(1ms);
  Barrier(loop);
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(fired_on, loop_id);
  EXPECT_FALSE(t->Stop()) << "already fired";

  EXPECT_FALSE(t->Reset(2s));
  clock.Advance(2s);
  Barrier(loop);
  EXPECT_EQ(fired.load(), 2) << "Reset re-arms a fired timer";
}

TEST(LoopTest, DroppedTimerHandleStillFires) {
  FakeClock clock;
  Loop loop(clock);
  loop.Start();
  bool fired = false;
  loop.PostAfter(1s, [&] { fired = true; });
  clock.Advance(1s);
  Barrier(loop);
  EXPECT_TRUE(fired);
}

TEST(LoopTest, StopOnLoopThreadCancelsQueuedFiring) {
  FakeClock clock;
  Loop loop(clock);
  loop.Start();
  Gate gate;
  bool fired = false;
  TimerPtr t = loop.PostAfter(1s, [&] { fired = true; });
  bool stopped = false;
  ASSERT_TRUE(loop.Post([&] {
    gate.Wait();
    stopped = t->Stop();
  }));
  clock.Advance(1s);  // the firing is now queued behind the closure that stops the timer
  gate.Open();
  Barrier(loop);
  EXPECT_TRUE(stopped) << "the queued firing counts as pending";
  EXPECT_FALSE(fired);
}

TEST(LoopTest, StopDisarmsTimers) {
  FakeClock clock;
  bool fired = false;
  {
    Loop loop(clock);
    loop.Start();
    loop.PostAfter(1s, [&] { fired = true; });
    EXPECT_EQ(clock.Pending(), 1u);
    loop.Stop();
    EXPECT_EQ(clock.Pending(), 0u);
    TimerPtr late = loop.PostAfter(1s, [&] { fired = true; });
    EXPECT_EQ(clock.Pending(), 0u) << "a stopped loop arms nothing";
  }
  clock.Advance(2s);
  EXPECT_FALSE(fired);
}

TEST(LoopTest, ConcurrentCallersAllGetTheirAnswer) {
  Loop loop(SystemClock(), 4);
  loop.Start();
  int counter = 0;  // loop-owned state
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 100; ++j) {
        if (loop.Call(Context(), [&] { return ++counter; }).has_value()) ++ok;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 800);
  EXPECT_EQ(loop.Call(Context(), [&] { return counter; }).value(), 800);
}

}  // namespace
}  // namespace kestrova::base
