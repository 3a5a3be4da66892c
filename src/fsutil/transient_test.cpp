#include "fsutil/transient.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "base/format.h"
#include "testing/test_clock.h"

namespace kestrova::fsutil {
namespace {

using base::Duration;
using base::milliseconds;

TEST(IsTransientTest, DecidesThroughTheWholeWrapTree) {
  const base::Error busy = base::Error::FromErrno(EBUSY, "rename a b");
  const base::Error txtbsy = base::Error::FromErrno(ETXTBSY, "open a");
  const base::Error missing = base::Error::FromErrno(ENOENT, "open a");
  const base::Error denied = base::Error::FromErrno(EACCES, "open a");
  const base::Error from_system_category =
      base::Error::System(std::error_code(EBUSY, std::system_category()), "rename");
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  };
  const Case cases[] = {
      {"null", base::Error(), false},
      {"busy", busy, true},
      {"text file busy", txtbsy, true},
      {"system category", from_system_category, true},
      {"missing file", missing, false},
      {"access denied", denied, false},
      {"plain text error", base::Error::New("busy"), false},
      {"wrapped twice", base::Errorf("outer: %w", base::Errorf("inner: %w", busy)), true},
      {"second of two joined", base::Join({missing, busy}), true},
      {"wrapped missing", base::Errorf("replace: %w", missing), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTransient(c.err), c.want) << c.name;
  }
}

// Records the fake time of every attempt.
struct Attempts {
  base::FakeClock& clock;
  std::vector<Duration> at;
  void Mark() { at.push_back(clock.Monotonic()); }
  std::vector<Duration> Pauses() const {
    std::vector<Duration> out;
    for (size_t i = 1; i < at.size(); ++i) out.push_back(at[i] - at[i - 1]);
    return out;
  }
};

TEST(RetryTransientTest, BacksOffUntilSuccess) {
  base::FakeClock clock;
  Attempts attempts{clock};
  base::Error err = testing::RunDriven(clock, milliseconds(1), [&] {
    return RetryTransient(
        [&] {
          attempts.Mark();
          if (attempts.at.size() <= 6) return base::Error::FromErrno(EBUSY, "rename");
          return base::Error();
        },
        clock);
  });
  EXPECT_FALSE(err);
  const std::vector<Duration> want = {milliseconds(1), milliseconds(2),  milliseconds(4),
                                      milliseconds(8), milliseconds(16), milliseconds(32)};
  EXPECT_EQ(attempts.Pauses(), want);
}

TEST(RetryTransientTest, GivesUpAfterAboutOneSecond) {
  base::FakeClock clock;
  Attempts attempts{clock};
  const base::Error busy = base::Error::FromErrno(EBUSY, "rename");
  Duration elapsed{};
  base::Error err = testing::RunDriven(
      clock, milliseconds(1),
      [&] {
        return RetryTransient(
            [&] {
              attempts.Mark();
              return busy;
            },
            clock);
      },
      &elapsed);
  EXPECT_TRUE(err == busy) << err.Text();
  EXPECT_GE(elapsed, milliseconds(1000));
  EXPECT_LE(elapsed, milliseconds(1050));
  // Pauses double up to 50 ms and stay there.
  for (Duration pause : attempts.Pauses()) EXPECT_LE(pause, milliseconds(50));
  EXPECT_EQ(attempts.Pauses().back(), milliseconds(50));
}

TEST(RetryTransientTest, StopsAtOnceOnOtherResults) {
  base::FakeClock clock;
  const base::Error missing = base::Error::FromErrno(ENOENT, "open");
  int calls = 0;
  Duration elapsed{};
  base::Error err = testing::RunDriven(
      clock, milliseconds(1),
      [&] {
        return RetryTransient(
            [&] {
              ++calls;
              return missing;
            },
            clock);
      },
      &elapsed);
  EXPECT_TRUE(err == missing);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(elapsed, Duration::zero());

  // An exception in the operation is an error, not a crash, and is not retried.
  calls = 0;
  err = RetryTransient(
      [&]() -> base::Error {
        ++calls;
        throw std::runtime_error("boom");
      },
      clock);
  EXPECT_EQ(err.Text(), "panic: boom");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kestrova::fsutil
