#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace kestrova::base {
namespace {

TEST(CatchPanicTest, TurnsThrowsIntoErrors) {
  EXPECT_EQ(CatchPanic([]() -> Error { throw std::runtime_error("boom"); }).Text(), "panic: boom");
  EXPECT_EQ(CatchPanicVoid([] { throw 42; }).Text(), "panic: unknown exception");
  const Error passed = Error::New("plain failure");
  EXPECT_TRUE(CatchPanic([&] { return passed; }) == passed);
  EXPECT_FALSE(CatchPanicVoid([] {}));
}

TEST(TaskGroupTest, FirstErrorCancelsTheOthers) {
  const Error failure = Error::New("task failed");
  TaskGroup group;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 3; ++i) {
    group.Go([&](const Context& ctx) {
      ctx.Wait();
      ++cancelled;
      return ctx.Err();
    });
  }
  group.Go([&](const Context&) { return failure; });
  Error err = group.Wait();
  EXPECT_TRUE(err == failure);
  EXPECT_EQ(cancelled.load(), 3);
  EXPECT_TRUE(group.ctx().Done());
  EXPECT_TRUE(group.ctx().Cause() == failure);
}

TEST(TaskGroupTest, PanicIsATaskError) {
  TaskGroup group;
  group.Go([](const Context& ctx) {
    ctx.Wait();
    return Error();
  });
  group.Go([](const Context&) -> Error { throw std::logic_error("bad"); });
  EXPECT_EQ(group.Wait().Text(), "panic: bad");
}

TEST(TaskGroupTest, SuccessCancelAndParent) {
  {
    TaskGroup group;
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) {
      group.Go([&](const Context&) {
        ++ran;
        return Error();
      });
    }
    EXPECT_FALSE(group.Wait());
    EXPECT_EQ(ran.load(), 4);
    EXPECT_FALSE(group.ctx().Done()) << "success leaves the context alive";
  }
  {
    auto [parent, cancel] = WithCancel(Context());
    TaskGroup group(parent);
    group.Go([](const Context& ctx) {
      ctx.Wait();
      return Error();  // ending because the parent ended is not a failure
    });
    cancel();
    EXPECT_FALSE(group.Wait());
    EXPECT_TRUE(group.ctx().Err() == Canceled);
  }
  {
    // The destructor cancels and joins a task that would otherwise block forever.
    TaskGroup group;
    group.Go([](const Context& ctx) {
      ctx.Wait();
      return ctx.Err();
    });
  }
}

// An owner may free what the tasks use once Wait returns, whichever thread called it.
TEST(TaskGroupTest, ConcurrentWaitsEachWaitForTheRunningTask) {
  TaskGroup group;
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  group.Go([&, released](const Context&) {
    entered.set_value();
    released.wait();
    finished = true;
    return Error();
  });
  entered.get_future().wait();
  std::atomic<int> returned{0}, early{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      EXPECT_FALSE(group.Wait());
      if (!finished) ++early;
      ++returned;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both waiters are in Wait
  EXPECT_EQ(returned, 0) << "Wait returned while a task was running";
  release.set_value();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(early, 0) << "Wait returned before the task ended";
}

// The address space the process has mapped, in KiB: a thread that ended but was never joined
// still holds its stack mapping.
long MappedKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  }
  return -1;
}

// A server starts one task per connection for as long as it runs: the finished ones must not
// pile up until the group is finally waited for.
TEST(TaskGroupTest, GoJoinsTasksThatHaveReturned) {
  TaskGroup group;
  auto run_one = [&](int i) {
    std::promise<void> ran;
    group.Go([&ran, i](const Context&) {
      ran.set_value();
      return i == 3 ? Error::New("third") : Error();
    });
    ran.get_future().wait();
  };
  for (int i = 0; i < 20; ++i) run_one(i);  // warm the allocator's caches first
  const long before = MappedKiB();
  ASSERT_GT(before, 0);
  for (int i = 20; i < 400; ++i) run_one(i);
  // 380 unjoined threads would keep 380 stacks mapped (gigabytes); a handful stay in flight.
  EXPECT_LT(MappedKiB() - before, 256 * 1024);
  Error err = group.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "third") << "the first error outlives the task that was joined early";
}

}  // namespace
}  // namespace kestrova::base
