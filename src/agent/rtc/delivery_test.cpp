#include "agent/rtc/delivery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "testing/error_matchers.h"

namespace kestrova::rtc {
namespace {

using ::testing::ElementsAre;

// Records delivered items; can block delivery of one item until released.
struct Sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::string blockOn = "<never>";
  bool blocked = false;
  bool unblock = false;

  void deliver(std::string s) {
    std::unique_lock lock(mu);
    if (s == blockOn) {
      blocked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return unblock; });
    }
    if (s == "throw") throw std::runtime_error("boom");
    got.push_back(std::move(s));
    cv.notify_all();
  }
  void waitBlocked() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return blocked; });
  }
  void release() {
    std::lock_guard lock(mu);
    unblock = true;
    cv.notify_all();
  }
  std::vector<std::string> items() {
    std::lock_guard lock(mu);
    return got;
  }
};

using Box = mailbox<std::string>;

std::unique_ptr<Box> MakeBox(Sink& sink, size_t maxItems, size_t maxBytes, bool sized,
                             bool paused) {
  Box::SizeFn size;
  if (sized) size = [](const std::string& s) { return s.size(); };
  return std::make_unique<Box>(
      maxItems, maxBytes, size, [&sink](std::string s) { sink.deliver(std::move(s)); }, paused);
}

TEST(MailboxTest, LimitsOfCountAndBytes) {
  Sink sink;
  auto box = MakeBox(sink, 3, 10, true, /*paused=*/true);
  box->start();
  EXPECT_TRUE(box->push("aaaa"));
  EXPECT_TRUE(box->push("bbbbbb"));  // exactly 10 bytes
  EXPECT_FALSE(box->push("c"));      // 11 would pass the byte limit
  EXPECT_TRUE(box->push(""));        // zero bytes still fit; 3 items now
  EXPECT_FALSE(box->push(""));       // count limit
  EXPECT_EQ(box->bytes(), 10u);
  EXPECT_TRUE(box->pushForce("forced past both"));
  EXPECT_EQ(box->size(), 4u);
  box->setPaused(false);
  box->finishWith("last");
  EXPECT_TRUE(box->done().wait(base::Context::Background()));
  EXPECT_THAT(sink.items(), ElementsAre("aaaa", "bbbbbb", "", "forced past both", "last"));
}

// Forced and final items pass the limits without taking room from push: after a forced item
// and its delivery the byte total is back at zero and push still takes the full limit, at
// every step, for a channel-sized mailbox.
TEST(MailboxTest, ForcedItemsKeepTheByteLimitExact) {
  Sink sink;
  sink.blockOn = "gate";
  constexpr size_t kLimit = 2 << 20;
  auto box = MakeBox(sink, 256, kLimit, true, /*paused=*/true);
  box->start();
  const std::string half(kLimit / 2, 'h');
  ASSERT_TRUE(box->pushForce(std::string(kLimit, 'f')));  // a forced item of the whole limit
  EXPECT_EQ(box->bytes(), 0u);
  EXPECT_TRUE(box->push(half));
  EXPECT_TRUE(box->push(half));
  EXPECT_FALSE(box->push("x"));  // the limit is full, not more and not less
  EXPECT_EQ(box->bytes(), kLimit);
  ASSERT_TRUE(box->pushForce("gate"));
  box->setPaused(false);
  sink.waitBlocked();
  // Everything before the gate was delivered: the total is exact again, and push takes the
  // whole limit once more.
  EXPECT_EQ(box->bytes(), 0u);
  EXPECT_TRUE(box->push(std::string(kLimit, 'p')));
  EXPECT_FALSE(box->push("x"));
  sink.release();
  ASSERT_TRUE(box->finishWith(std::string(kLimit, 'l')));
  ASSERT_TRUE(box->done().wait(base::Context::Background()));
  EXPECT_EQ(box->bytes(), 0u);
  EXPECT_EQ(sink.items().size(), 6u);
}

TEST(MailboxTest, NoSizeFunctionMeansNoByteLimit) {
  Sink sink;
  auto box = MakeBox(sink, 2, 0, /*sized=*/false, true);
  EXPECT_TRUE(box->push(std::string(1000, 'x')));
  EXPECT_TRUE(box->push(std::string(1000, 'y')));
  EXPECT_FALSE(box->push("z"));
  EXPECT_EQ(box->bytes(), 0u);
}

TEST(MailboxTest, SizeIsFreedBeforeDelivery) {
  Sink sink;
  sink.blockOn = "12345";
  auto box = MakeBox(sink, 10, 5, true, false);
  box->start();
  ASSERT_TRUE(box->push("12345"));
  sink.waitBlocked();
  // The item being delivered no longer counts: the full limit is free again.
  EXPECT_EQ(box->bytes(), 0u);
  EXPECT_TRUE(box->push("abcde"));
  sink.release();
  box->finishWith("end");
  box->done().wait(base::Context::Background());
  EXPECT_THAT(sink.items(), ElementsAre("12345", "abcde", "end"));
}

TEST(MailboxTest, PauseHoldsAndResumeDeliversInOrder) {
  Sink sink;
  auto box = MakeBox(sink, 100, 0, false, /*paused=*/true);
  box->start();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(box->push(std::to_string(i)));
  EXPECT_TRUE(sink.items().empty());
  EXPECT_EQ(box->size(), 10u);
  box->setPaused(false);
  {
    std::unique_lock lock(sink.mu);
    sink.cv.wait(lock, [&] { return sink.got.size() == 10; });
  }
  box->setPaused(true);
  ASSERT_TRUE(box->push("held"));
  EXPECT_EQ(box->size(), 1u);
  box->finishWith("last");  // draining unpauses
  box->done().wait(base::Context::Background());
  auto got = sink.items();
  ASSERT_EQ(got.size(), 12u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_EQ(got[10], "held");
  EXPECT_EQ(got[11], "last");
}

TEST(MailboxTest, FinishWithRefusesLaterPushes) {
  Sink sink;
  auto box = MakeBox(sink, 100, 0, false, true);
  ASSERT_TRUE(box->push("a"));
  ASSERT_TRUE(box->finishWith("final"));
  EXPECT_FALSE(box->push("after"));
  EXPECT_FALSE(box->pushForce("after"));
  EXPECT_FALSE(box->finishWith("second final"));
  box->start();  // started late: still drains everything, the final item last
  box->done().wait(base::Context::Background());
  EXPECT_THAT(sink.items(), ElementsAre("a", "final"));
}

TEST(MailboxTest, StopDropsQueuedItemsAfterTheCurrentOne) {
  Sink sink;
  sink.blockOn = "first";
  auto box = MakeBox(sink, 100, 0, false, false);
  box->start();
  ASSERT_TRUE(box->push("first"));
  sink.waitBlocked();
  ASSERT_TRUE(box->push("dropped 1"));
  ASSERT_TRUE(box->push("dropped 2"));
  box->stop();
  EXPECT_FALSE(box->done().released());  // the delivery in progress finishes first
  EXPECT_FALSE(box->push("x"));
  EXPECT_FALSE(box->pushForce("x"));
  EXPECT_FALSE(box->finishWith("x"));
  sink.release();
  box->done().wait(base::Context::Background());
  EXPECT_THAT(sink.items(), ElementsAre("first"));
}

TEST(MailboxTest, StopBeforeStartReleasesDone) {
  Sink sink;
  auto box = MakeBox(sink, 1, 0, false, false);
  ASSERT_TRUE(box->push("never"));
  box->stop();
  EXPECT_TRUE(box->done().released());
  box->start();  // no task after stop
  EXPECT_TRUE(sink.items().empty());
}

TEST(MailboxTest, FaultInDeliveryLosesOnlyThatItem) {
  Sink sink;
  auto box = MakeBox(sink, 10, 0, false, false);
  box->start();
  ASSERT_TRUE(box->push("throw"));
  ASSERT_TRUE(box->push("next"));
  box->finishWith("end");
  box->done().wait(base::Context::Background());
  EXPECT_THAT(sink.items(), ElementsAre("next", "end"));
}

TEST(SafeCallTest, CatchesFaults) {
  int n = 0;
  safeCall([&] { ++n; });
  safeCall([] { throw std::runtime_error("x"); });
  safeCall([] { throw 1; });
  safeCall(nullptr);
  EXPECT_EQ(n, 1);
}

TEST(GuardTest, AcceptAndReceive) {
  auto accept = [](int v) -> bool {
    if (v < 0) throw std::runtime_error("bad");
    return v > 0;
  };
  EXPECT_TRUE(guardedAccept(accept, 1));
  EXPECT_FALSE(guardedAccept(accept, 0));
  EXPECT_FALSE(guardedAccept(accept, -1));  // a fault is a refusal

  int faults = 0;
  int got = 0;
  auto receive = [&](int v) {
    if (v < 0) throw std::runtime_error("bad");
    got += v;
  };
  guardedReceive(
      receive, [&] { ++faults; }, 5);
  guardedReceive(
      receive, [&] { ++faults; }, -1);
  EXPECT_EQ(got, 5);
  EXPECT_EQ(faults, 1);
}

TEST(OnceSignalTest, ReleasedOnceAndWaitable) {
  onceSignal s;
  EXPECT_FALSE(s.released());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(s.wait(ctx));
  EXPECT_TRUE(s.release());
  EXPECT_FALSE(s.release());
  EXPECT_TRUE(s.released());
  EXPECT_TRUE(s.wait(base::Context::Background()));
}

TEST(WaitFirstTest, ReturnsTheEndedOne) {
  onceSignal a, b, c;
  base::TaskGroup tasks;
  tasks.Go([&](const base::Context&) {
    b.release();
    return base::Error();
  });
  EXPECT_EQ(waitFirst({&a.context(), &b.context(), &c.context()}), 1u);
  EXPECT_OK(tasks.Wait());
  c.release();
  size_t i = waitFirst({&a.context(), &b.context(), &c.context()});
  EXPECT_TRUE(i == 1 || i == 2);
}

TEST(FinisherTest, WaitsForTasksEventsAndChannels) {
  taskCounter tasks;
  onceSignal events, ch1, ch2, finished;
  tasks.add(2);
  base::TaskGroup group;
  group.Go([&](const base::Context&) {
    runFinisher(tasks, events, {&ch1, &ch2}, finished);
    return base::Error();
  });
  // Release in the reverse order of the finisher's waits: it finishes only after the last.
  ch2.release();
  ch1.release();
  events.release();
  tasks.done();
  EXPECT_FALSE(finished.released());
  tasks.done();
  EXPECT_TRUE(finished.wait(base::Context::Background()));
  EXPECT_OK(group.Wait());
}

}  // namespace
}  // namespace kestrova::rtc
