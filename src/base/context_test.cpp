#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/format.h"

namespace kestrova::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
  bool called = false;
  auto reg = bg.OnDone([&] { called = true; });
  EXPECT_FALSE(reg.Stop());
  EXPECT_FALSE(called);
}

TEST(ContextTest, CancelEndsContextAndChildren) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  EXPECT_FALSE(grandchild.Done());
  cancel();
  for (const Context& c : {parent, child, grandchild}) {
    EXPECT_TRUE(c.Done());
    EXPECT_TRUE(c.Err() == Canceled);
    EXPECT_EQ(c.Err().Text(), "context canceled");
    EXPECT_TRUE(c.WaitFor(0s));
  }
  cancel();  // idempotent
  cancel_child();
  EXPECT_TRUE(child.Err() == Canceled);
  cancel_grandchild();
}

TEST(ContextTest, CancellingChildLeavesParent) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err() == Canceled);
  cancel_child();
}

TEST(ContextTest, CauseIsKeptAndInherited) {
  const Error why = Error::New("peer went away");
  auto [parent, cancel] = WithCancelCause(Context());
  auto [child, cancel_child] = WithCancel(parent);
  cancel(why);
  EXPECT_TRUE(parent.Err() == Canceled);
  EXPECT_TRUE(parent.Cause() == why);
  EXPECT_TRUE(child.Err() == Canceled);
  EXPECT_TRUE(child.Cause() == why);
  cancel(Error::New("later"));  // the first cause stays
  EXPECT_TRUE(parent.Cause() == why);
  cancel_child();

  auto [plain, cancel_plain] = WithCancel(Context());
  cancel_plain();
  EXPECT_TRUE(plain.Cause() == Canceled);
}

TEST(ContextTest, DeadlineFiresOnFakeClockAndNotBefore) {
  FakeClock clock;
  const Time start = clock.Now();
  auto [ctx, cancel] = WithTimeout(Context(), clock, 5s);
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), start + 5s);
  EXPECT_EQ(*child.Deadline(), start + 5s);
  clock.Advance(4999ms);
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(child.Done());
  clock.Advance(1ms);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err() == DeadlineExceeded);
  EXPECT_EQ(ctx.Err().Text(), "context deadline exceeded");
  EXPECT_TRUE(ctx.Cause() == DeadlineExceeded);
  EXPECT_TRUE(child.Err() == DeadlineExceeded);
  cancel();
  EXPECT_TRUE(ctx.Err() == DeadlineExceeded) << "a later cancel does not change the error";
  cancel_child();
}

TEST(ContextTest, DeadlineDetails) {
  FakeClock clock;
  // Already past: ends at once.
  auto [past, cancel_past] = WithDeadline(Context(), clock, clock.Now() - 1s);
  EXPECT_TRUE(past.Err() == DeadlineExceeded);
  EXPECT_EQ(clock.Pending(), 0u);
  // A child cannot outlive its parent's deadline.
  auto [parent, cancel_parent] = WithTimeout(Context(), clock, 2s);
  auto [later, cancel_later] = WithTimeout(parent, clock, 10s);
  EXPECT_EQ(*later.Deadline(), *parent.Deadline());
  auto [sooner, cancel_sooner] = WithTimeout(parent, clock, 1s);
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());
  // Cancelling stops the deadline timer.
  const size_t pending = clock.Pending();
  cancel_sooner();
  EXPECT_EQ(clock.Pending(), pending - 1);
  EXPECT_TRUE(sooner.Err() == Canceled);
  clock.Advance(2s);
  EXPECT_TRUE(later.Err() == DeadlineExceeded);
  cancel_past();
  cancel_parent();
  cancel_later();
}

TEST(ContextTest, WithoutCancelKeepsValuesButNotCancellation) {
  FakeClock clock;
  auto valued = WithValue(Context(), std::string("request-7"));
  auto [parent, cancel] = WithTimeout(valued, clock, 1s);
  Context detached = WithoutCancel(parent);
  ASSERT_NE(detached.Value<std::string>(), nullptr);
  EXPECT_EQ(*detached.Value<std::string>(), "request-7");
  EXPECT_FALSE(detached.Deadline().has_value());
  bool called = false;
  auto reg = detached.OnDone([&] { called = true; });
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Err());
  EXPECT_FALSE(called);
  // It can still be the root of its own cancellation.
  auto [child, cancel_child] = WithCancel(detached);
  EXPECT_FALSE(child.Done());
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(detached.Done());
}

TEST(ContextTest, ValuesByType) {
  struct PeerID {
    std::string id;
  };
  Context ctx = WithValue(Context(), 7);
  ctx = WithValue(ctx, PeerID{"abc"});
  auto [child, cancel] = WithCancel(ctx);
  ASSERT_NE(child.Value<int>(), nullptr);
  EXPECT_EQ(*child.Value<int>(), 7);
  EXPECT_EQ(child.Value<PeerID>()->id, "abc");
  EXPECT_EQ(child.Value<double>(), nullptr);
  Context shadow = WithValue(child, 8);
  EXPECT_EQ(*shadow.Value<int>(), 8);
  EXPECT_EQ(*child.Value<int>(), 7);
  cancel();
  EXPECT_TRUE(shadow.Done()) << "a value child still ends with its parent";
}

TEST(ContextTest, OnDoneCallbacks) {
  auto [ctx, cancel] = WithCancel(Context());
  int a = 0, b = 0, c = 0;
  auto reg_a = ctx.OnDone([&] { ++a; });
  auto reg_b = ctx.OnDone([&] { ++b; });
  {
    auto reg_c = ctx.OnDone([&] { ++c; });  // unregistered by its destruction
  }
  EXPECT_TRUE(reg_b.Stop()) << "Stop before the end prevents the call";
  cancel();
  cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 0);
  EXPECT_FALSE(reg_a.Stop()) << "already ran";
  // Registering on an ended context runs the callback at once.
  int late = 0;
  auto reg_late = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, WaitUnblocksOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  EXPECT_FALSE(ctx.WaitFor(1ms));
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  ctx.Wait();
  EXPECT_TRUE(ctx.Done());
  t.join();
}

// Stop can drop the last hold on the guard's shared state, so the lock it takes must not
// outlive that state (ThreadSanitizer reports the unlock of freed memory otherwise).
TEST(OnDoneGuardTest, StopPreventsTheCallOrWaitsForIt) {
  auto [ctx, cancel] = WithCancel(Context());
  int early = 0, destroyed = 0;
  OnDoneGuard stopped(ctx, [&] { ++early; });
  EXPECT_TRUE(stopped.Stop()) << "stopped before the end: never runs";
  EXPECT_FALSE(stopped.Stop());
  {
    OnDoneGuard dropped(ctx, [&] { ++destroyed; });
  }

  // A call in progress on the cancelling thread: Stop returns only after it.
  std::atomic<bool> entered{false}, release{false}, stop_returned{false};
  OnDoneGuard running(ctx, [&] {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::sleep_for(1ms);
  bool not_started = true;
  std::thread stopper([&] {
    not_started = running.Stop();
    stop_returned = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(stop_returned) << "Stop returned while the call was running";
  release = true;
  stopper.join();
  canceller.join();
  EXPECT_FALSE(not_started);
  EXPECT_EQ(early, 0);
  EXPECT_EQ(destroyed, 0);

  // On an ended context the call is made at once.
  int late = 0;
  OnDoneGuard after(ctx, [&] { ++late; });
  EXPECT_EQ(late, 1);
  EXPECT_FALSE(after.Stop());
}

}  // namespace
}  // namespace kestrova::base

namespace kestrova::base {
namespace {

// A guard on a context that never ends holds the only reference to its state; stopping it
// must not unlock a mutex it has just freed (ThreadSanitizer reports that).
TEST(OnDoneGuard, StopsOnAContextThatNeverEnds) {
  OnDoneGuard guard(Context::Background(), [] {});
  EXPECT_TRUE(guard.Stop());
  EXPECT_FALSE(guard.Stop());
}

}  // namespace
}  // namespace kestrova::base
