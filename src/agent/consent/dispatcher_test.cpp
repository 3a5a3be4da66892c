#include "agent/consent/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/consent/testutil_test.h"

namespace kestrova::consent::internal {
namespace {

Event notice(uint8_t n) {
  Event ev;
  ev.Kind = EventNotice;
  ev.SID.bytes[0] = n;
  ev.SID.bytes[1] = 0;
  return ev;
}

Event fromThread(uint8_t thread, uint8_t n) {
  Event ev = notice(n);
  ev.SID.bytes[1] = thread;
  return ev;
}

TEST(DispatcherTest, DeliversInPostingOrderFromSeveralThreads) {
  testutil::EventLog a, b;
  dispatcher d;
  auto ua = d.subscribe(a.Sink());
  auto ub = d.subscribe(b.Sink());
  constexpr int kThreads = 4, kEach = 200;
  {
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&d, t] {
        for (int i = 0; i < kEach; ++i) {
          d.post({fromThread(static_cast<uint8_t>(t), static_cast<uint8_t>(i))});
        }
      });
    }
  }
  d.close();
  const auto ea = a.events(), eb = b.events();
  ASSERT_EQ(ea.size(), size_t{kThreads * kEach});
  EXPECT_EQ(ea, eb);  // every subscriber sees the one order of arrival
  int last[kThreads];
  std::fill(std::begin(last), std::end(last), -1);
  for (const Event& ev : ea) {  // each poster's events stay in its order
    const int t = ev.SID.bytes[1], n = ev.SID.bytes[0];
    EXPECT_EQ(n, (last[t] + 1) % 256);
    last[t] = n;
  }
}

TEST(DispatcherTest, EventPostedBySubscriberComesAfterQueuedOnes) {
  testutil::EventLog log;
  dispatcher d;
  std::function<void()> late;
  auto u1 = d.subscribe([&](const Event& ev) {
    log.Add(ev);
    if (ev.SID.bytes[0] == 1) {
      d.post({notice(9)});
      // Subscribed during delivery of 1: misses 1, receives the rest.
      late = d.subscribe([&](const Event& e) {
        Event copy = e;
        copy.SID.bytes[2] = 1;
        log.Add(copy);
      });
    }
  });
  d.post({notice(1), notice(2)});
  ASSERT_TRUE(log.WaitFor(5));
  d.close();
  std::vector<std::pair<int, int>> got;
  for (const Event& ev : log.events()) got.emplace_back(ev.SID.bytes[0], ev.SID.bytes[2]);
  // Delivery order of one event to two subscribers is not fixed; compare per event.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], std::make_pair(1, 0));
  std::sort(got.begin() + 1, got.begin() + 3);
  std::sort(got.begin() + 3, got.end());
  EXPECT_EQ(got[1], std::make_pair(2, 0));
  EXPECT_EQ(got[2], std::make_pair(2, 1));
  EXPECT_EQ(got[3], std::make_pair(9, 0));
  EXPECT_EQ(got[4], std::make_pair(9, 1));
}

TEST(DispatcherTest, UnsubscribeAndClose) {
  testutil::EventLog log;
  dispatcher d;
  auto unsub = d.subscribe(log.Sink());
  d.post({notice(1)});
  ASSERT_TRUE(log.WaitFor(1));
  unsub();
  unsub();  // harmless
  d.post({notice(2)});
  d.close();
  d.close();  // waits again, stops once
  d.post({notice(3)});
  EXPECT_EQ(log.events().size(), 1u);
}

TEST(DispatcherTest, CloseFromSubscriberReturnsAndDeliversTheRest) {
  testutil::EventLog log;
  dispatcher d;
  std::atomic<bool> returned{false};
  auto u = d.subscribe([&](const Event& ev) {
    if (ev.SID.bytes[0] == 1) {
      d.close();
      returned = true;
    }
    log.Add(ev);
  });
  d.post({notice(1), notice(2), notice(3)});
  ASSERT_TRUE(log.WaitFor(3));
  EXPECT_TRUE(returned);
  d.close();
  d.post({notice(4)});
  EXPECT_EQ(log.events().size(), 3u);
}

TEST(DispatcherTest, ThrowingSubscriberHarmsNoOther) {
  testutil::EventLog log;
  dispatcher d;
  auto u1 = d.subscribe([](const Event&) { throw std::runtime_error("boom"); });
  auto u2 = d.subscribe(log.Sink());
  d.post({notice(1), notice(2)});
  d.close();
  EXPECT_EQ(log.events().size(), 2u);
}

}  // namespace
}  // namespace kestrova::consent::internal
