// The stop of the device runtime's loops on a fake clock: their error is logged, cancellation is
// not, and loops stuck past the limit are left behind with a warning instead of holding the
// program up.
#include "cmd/kestrova/runstop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/format.h"
#include "testing/test_clock.h"

namespace kestrova::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(RuntimeStopTest, TheLoopsErrorIsLoggedButNotTheirCancellation) {
  struct Case {
    base::Error result;
    bool logged;
  };
  for (const Case& c : {Case{base::Error::New("signal: gone"), true},
                        Case{base::Errorf("loop: %w", base::Canceled), false}, Case{{}, false}}) {
    auto sink = std::make_shared<base::MemorySink>();
    base::FakeClock clock;
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto loops = runtimeLoops::Start(
        [&c](const base::Context& loopCtx) {
          loopCtx.Wait();
          return c.result;
        },
        ctx);
    cancel();
    // Nothing moves the fake clock: only the loops' return can end the wait.
    loops->Stop(base::Logger(sink), clock);
    if (c.logged) {
      ASSERT_EQ(sink->Lines().size(), 1u);
      EXPECT_THAT(sink->Lines()[0], HasSubstr(R"("msg":"device loops","err":"signal: gone")"));
    } else {
      EXPECT_THAT(sink->Lines(), IsEmpty());
    }
  }
}

TEST(RuntimeStopTest, LoopsStuckPastTheLimitAreLeftWithAWarning) {
  auto sink = std::make_shared<base::MemorySink>();
  base::FakeClock clock;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // A runtime that does not listen to its context.
  auto loops = runtimeLoops::Start(
      [released](const base::Context&) {
        released.wait();
        return base::Error::New("late");
      },
      ctx);
  cancel();
  base::Duration waited{};
  testing::RunDriven(
      clock, base::seconds(1),
      [&] {
        loops->Stop(base::Logger(sink), clock);
        return 0;
      },
      &waited);
  EXPECT_EQ(waited, kRuntimeStopLimit);
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_THAT(sink->Lines()[0], HasSubstr(R"("msg":"device loops did not stop in time")"));
  EXPECT_THAT(sink->Lines()[0], HasSubstr("warning"));
  // Loops that end after all report nothing more.
  release.set_value();
  loops->Wait();
  loops.reset();
  EXPECT_EQ(sink->Lines().size(), 1u);
}

}  // namespace
}  // namespace kestrova::cmd
