#include "desktop/protect/protect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/task.h"
#include "testing/error_matchers.h"

namespace kestrova::protect {
namespace {

TEST(ProtectTest, OverlappingMomentsStayOpenUntilBothAreReleased) {
  for (bool firstEndsFirst : {true, false}) {
    SCOPED_TRACE(firstEndsFirst ? "first ends first" : "second ends first");
    ASSERT_FALSE(Open());
    Release a = Enter();
    Release b = Enter();
    EXPECT_TRUE(Open());
    (firstEndsFirst ? a : b)();
    EXPECT_TRUE(Open());
    (firstEndsFirst ? b : a)();
    EXPECT_FALSE(Open());
  }
}

TEST(ProtectTest, ReleaseActsOnceWhicheverCopyIsCalled) {
  Release outer = Enter();
  Release inner = Enter();
  Release copy = inner;
  inner();
  inner();
  copy();
  EXPECT_TRUE(Open()) << "a repeated release closed another moment";
  outer();
  EXPECT_FALSE(Open());
}

TEST(ProtectTest, SubscribersSeeLaterMomentsOnlyWithOpenAlreadyTrue) {
  std::vector<std::string> calls;
  auto unsubA = Subscribe([&] { calls.push_back(Open() ? "a:open" : "a:closed"); });
  Release first = Enter();
  // Subscribed while a moment is open: not called for it.
  auto unsubB = Subscribe([&] { calls.push_back("b"); });
  EXPECT_EQ(calls, std::vector<std::string>{"a:open"});
  first();

  calls.clear();
  Enter()();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"a:open", "b"}));

  unsubA();
  unsubA();  // harmless
  calls.clear();
  Enter()();
  EXPECT_EQ(calls, std::vector<std::string>{"b"});
  unsubB();
  calls.clear();
  Enter()();
  EXPECT_TRUE(calls.empty());
}

TEST(ProtectTest, ThrowingCallbackIsLoggedAndDoesNotStopTheOthers) {
  auto sink = std::make_shared<base::MemorySink>();
  SetLogger(base::Logger(sink));
  int calls = 0;
  auto u1 = Subscribe([] { throw std::runtime_error("boom"); });
  auto u2 = Subscribe([&] { ++calls; });
  auto u3 = Subscribe([] { throw 7; });
  Release r = Enter();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(Open());
  r();
  EXPECT_FALSE(Open());
  u1();
  u2();
  u3();
  SetLogger(base::Logger());
  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("boom"), std::string::npos) << lines[0];
}

TEST(ProtectTest, CallbackMayUnsubscribeItselfAndOthersDuringAMoment) {
  int aCalls = 0, bCalls = 0;
  std::function<void()> unsubA, unsubB;
  unsubA = Subscribe([&] {
    ++aCalls;
    unsubA();
    unsubB();
  });
  unsubB = Subscribe([&] { ++bCalls; });
  Enter()();
  // b was copied before a removed it (and dropped its last table reference): it still runs,
  // once, for this moment.
  EXPECT_EQ(aCalls, 1);
  EXPECT_EQ(bCalls, 1);
  Enter()();
  EXPECT_EQ(aCalls, 1);
  EXPECT_EQ(bCalls, 1);
}

TEST(ProtectTest, ConcurrentMomentsAndSubscriptionsBalanceOut) {
  std::atomic<int> calls{0};
  base::TaskGroup tasks;
  for (int t = 0; t < 4; ++t) {
    tasks.Go([&](const base::Context&) -> base::Error {
      for (int i = 0; i < 200; ++i) {
        auto unsub = Subscribe([&] { calls.fetch_add(1); });
        Release r = Enter();
        if (!Open()) return base::Error::New("a moment was not open inside Enter's release");
        r();
        unsub();
        unsub();
      }
      return {};
    });
  }
  EXPECT_OK(tasks.Wait());
  EXPECT_FALSE(Open());
  EXPECT_GE(calls.load(), 800) << "each moment reaches at least its own subscriber";
}

}  // namespace
}  // namespace kestrova::protect
