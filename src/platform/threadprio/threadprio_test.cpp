#include "platform/threadprio/threadprio.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "base/task.h"

namespace kestrova::threadprio {
namespace {

bool setThreadNice(int n) { return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), n) == 0; }

// Runs fn on a thread of its own, so nice values set there never leak into other tests.
template <typename F>
void OnOwnThread(F fn) {
  base::TaskGroup g;
  g.Go([&](const base::Context&) {
    fn();
    return base::Error{};
  });
  ASSERT_FALSE(g.Wait());
}

// From a background nice value (which needs no privilege to reach) the scope lowers it as far
// as the process may, never below the interactive value, and hands the thread its standing back.
TEST(InteractiveScope, LowersWhatItMayAndRestoresIt) {
  OnOwnThread([] {
    ASSERT_TRUE(setThreadNice(10));
    const Standing before = Current();
    ASSERT_EQ(before.nice, 10);
    // Whether this process may go below its own nice at all, and how far.
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NICE, &lim), 0);
    const bool privileged = setThreadNice(kInteractiveNice);
    ASSERT_TRUE(setThreadNice(10) || privileged);
    {
      InteractiveScope scope;
      const Standing got = scope.Got();
      EXPECT_EQ(Current().nice, got.nice);
      EXPECT_GE(got.nice, kInteractiveNice);
      if (privileged || lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= 20 - kInteractiveNice) {
        EXPECT_EQ(got.nice, kInteractiveNice);
      }
      // Where the scheduler reports slices it must have taken the short one.
      if (before.sliceNs != 0) {
        EXPECT_EQ(got.sliceNs, kInteractiveSliceNs);
      }
    }
    const Standing after = Current();
    EXPECT_EQ(after.nice, 10);
    EXPECT_EQ(after.sliceNs, before.sliceNs);
  });
}

// A thread that already runs ahead of interactive work is never pushed back.
TEST(InteractiveScope, NeverRaisesANiceBelowTheInteractiveOne) {
  OnOwnThread([] {
    if (!setThreadNice(kInteractiveNice - 5)) GTEST_SKIP() << "no right to lower the nice value";
    {
      InteractiveScope scope;
      EXPECT_EQ(scope.Got().nice, kInteractiveNice - 5);
    }
    EXPECT_EQ(Current().nice, kInteractiveNice - 5);
  });
}

}  // namespace
}  // namespace kestrova::threadprio
