#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/signal.h"

namespace kestrova::base {
namespace {

using namespace std::chrono_literals;

// Gives a freshly started thread time to reach its blocking call. Correctness never depends
// on it: the assertions hold whichever side wins.
void LetThreadBlock() { std::this_thread::sleep_for(20ms); }

TEST(QueueTest, FifoAndTryOperations) {
  Queue<int> q(2);
  EXPECT_EQ(q.Cap(), 2u);
  EXPECT_FALSE(q.TryRecv().has_value());
  EXPECT_TRUE(q.TrySend(1));
  EXPECT_FALSE(q.Send(Context(), 2));
  EXPECT_FALSE(q.TrySend(3)) << "full";
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(q.TryRecv(), 1);
  auto v = q.Recv(Context());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 2);
  EXPECT_EQ(q.Len(), 0u);
}

TEST(QueueTest, MoveOnlyItems) {
  Queue<std::unique_ptr<std::string>> q(1);
  ASSERT_FALSE(q.Send(Context(), std::make_unique<std::string>("x")));
  auto v = q.Recv(Context());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, "x");
}

TEST(QueueTest, CloseDrainsThenReportsClosed) {
  Queue<int> q(4);
  ASSERT_TRUE(q.TrySend(1));
  ASSERT_TRUE(q.TrySend(2));
  q.Close();
  q.Close();  // idempotent
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.TrySend(3));
  EXPECT_TRUE(Is(q.Send(Context(), 3), ErrQueueClosed));
  EXPECT_EQ(q.Recv(Context()).value(), 1);
  EXPECT_EQ(q.TryRecv(), 2);
  auto r = q.Recv(Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrQueueClosed));
  EXPECT_EQ(r.error().Text(), "queue closed");
  EXPECT_FALSE(q.TryRecv().has_value());
}

TEST(QueueTest, CloseWakesBlockedReceiverAndSender) {
  Queue<int> empty(1);
  Queue<int> full(1);
  ASSERT_TRUE(full.TrySend(0));
  Result<int> recv_result = 0;
  Error send_err;
  std::thread receiver([&] { recv_result = empty.Recv(Context()); });
  std::thread sender([&] { send_err = full.Send(Context(), 1); });
  LetThreadBlock();
  empty.Close();
  full.Close();
  receiver.join();
  sender.join();
  ASSERT_FALSE(recv_result.has_value());
  EXPECT_TRUE(Is(recv_result.error(), ErrQueueClosed));
  EXPECT_TRUE(Is(send_err, ErrQueueClosed));
  EXPECT_EQ(full.TryRecv(), 0) << "items queued before Close stay receivable";
}

TEST(QueueTest, CancelWakesBlockedRecvAtOnce) {
  Queue<int> q(1);
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> returned{false};
  Result<int> result = 0;
  std::thread t([&, ctx = ctx] {
    result = q.Recv(ctx);
    returned = true;
  });
  LetThreadBlock();
  EXPECT_FALSE(returned.load());
  auto start = std::chrono::steady_clock::now();
  cancel();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), Canceled));
}

TEST(QueueTest, DeadlineOnFakeClockWakesBlockedRecv) {
  FakeClock clock;
  Queue<int> q(1);
  auto [ctx, cancel] = WithTimeout(Context(), clock, 5s);
  Result<int> result = 0;
  std::thread t([&, ctx = ctx] { result = q.Recv(ctx); });
  LetThreadBlock();
  clock.Advance(5s);
  t.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(Is(result.error(), DeadlineExceeded));
  cancel();
}

TEST(QueueTest, SendOnFullQueueBlocksUntilCancelled) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TrySend(1));
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> returned{false};
  Error err;
  std::thread t([&, ctx = ctx] {
    err = q.Send(ctx, 2);
    returned = true;
  });
  LetThreadBlock();
  EXPECT_FALSE(returned.load()) << "Send must block while the queue is full";
  cancel();
  t.join();
  EXPECT_TRUE(Is(err, Canceled));
  EXPECT_EQ(q.Len(), 1u) << "the cancelled item is dropped";
}

TEST(QueueTest, SendOnFullQueueProceedsWhenRoomAppears) {
  Queue<int> q(1);
  ASSERT_TRUE(q.TrySend(1));
  Error err = Error::New("unset");
  std::thread t([&] { err = q.Send(Context(), 2); });
  LetThreadBlock();
  EXPECT_EQ(q.Recv(Context()).value(), 1);
  t.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(q.TryRecv(), 2);
}

TEST(QueueTest, EndedContextFailsOnlyWhenItWouldBlock) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  Queue<int> q(1);
  EXPECT_FALSE(q.Send(ctx, 1)) << "room available: no need to wait";
  EXPECT_TRUE(Is(q.Send(ctx, 2), Canceled));
  EXPECT_EQ(q.Recv(ctx).value(), 1);
  EXPECT_TRUE(Is(q.Recv(ctx).error(), Canceled));
}

TEST(QueueTest, ManyProducersManyConsumersLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  Queue<int> q(8);
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        auto v = q.Recv(Context());
        if (!v) return;
        sum += *v;
        ++count;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        ASSERT_FALSE(q.Send(Context(), p * kPerProducer + i));
      }
    });
  }
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(SignalTest, NotifiesCoalesce) {
  Signal s;
  EXPECT_FALSE(s.TryTake());
  s.Notify();
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.Wait(Context()));
  EXPECT_FALSE(s.TryTake()) << "three notifies before a wait are one wake-up";
  s.Notify();
  EXPECT_TRUE(s.TryTake());
}

TEST(SignalTest, WaitWokenByNotifyOrCancel) {
  Signal s;
  bool got = false;
  std::thread t([&] { got = s.Wait(Context()); });
  LetThreadBlock();
  s.Notify();
  t.join();
  EXPECT_TRUE(got);

  auto [ctx, cancel] = WithCancel(Context());
  got = true;
  std::thread t2([&, ctx = ctx] { got = s.Wait(ctx); });
  LetThreadBlock();
  cancel();
  t2.join();
  EXPECT_FALSE(got);
  EXPECT_FALSE(s.Wait(ctx)) << "ended context, empty slot";
  s.Notify();
  EXPECT_TRUE(s.Wait(ctx)) << "a set slot is taken even after the context ended";
}

}  // namespace
}  // namespace kestrova::base
