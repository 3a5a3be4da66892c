#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "agent/session/pacer_internal.h"

namespace kestrova::session::internal {
namespace {

struct pacerRig {
  base::FakeClock clock;
  std::atomic<int64_t> estimate{0};
  filePacer pacer{[this] { return estimate.load(); }, clock};

  int64_t at(base::Duration after, int64_t bps) {
    clock.Advance(after);
    estimate = bps;
    return pacer.Rate();
  }
};

TEST(FilePacer, FirstRateIsAnEighthOfTheEstimateAndNeverBelowTheFloor) {
  const struct {
    int64_t bps;
    int64_t want;
  } cases[] = {
      {8'000'000, 1'000'000},
      {400'000, 131'072},
      {1'048'576, 131'072},
      {1'000'000'000'000, 134'217'728},  // a first estimate beyond the ceiling
  };
  for (const auto& c : cases) {
    pacerRig r;
    EXPECT_EQ(r.at({}, c.bps), c.want) << c.bps;
  }
}

TEST(FilePacer, HalvesWhenTheEstimateFallsBelowItsPeakAndGrowsWhileSteady) {
  pacerRig r;
  ASSERT_EQ(r.at({}, 8'000'000), 1'000'000);
  // 6 Mb/s is below 85 % of the decayed peak (7.84 Mb/s).
  EXPECT_EQ(r.at(base::milliseconds(250), 6'000'000), 500'000);
  // Halving stops at the floor.
  pacerRig low;
  ASSERT_EQ(low.at({}, 1'200'000), 150'000);
  EXPECT_EQ(low.at(base::milliseconds(250), 100'000), 131'072);

  pacerRig g;
  ASSERT_EQ(g.at({}, 8'000'000), 1'000'000);
  EXPECT_EQ(g.at(base::milliseconds(250), 8'000'000), 1'250'000);
  EXPECT_EQ(g.at(base::milliseconds(250), 8'000'000), 1'562'500);
  int64_t last = 0;
  for (int i = 0; i < 40; ++i) {
    const int64_t got = g.at(base::milliseconds(250), 8'000'000);
    EXPECT_GE(got, last);
    EXPECT_LE(got, filePacer::kMaxRate);
    last = got;
  }
  EXPECT_EQ(last, 134'217'728);
}

TEST(FilePacer, CloseCallsChangeNothingAndAStalePacerStartsAfresh) {
  pacerRig r;
  ASSERT_EQ(r.at({}, 8'000'000), 1'000'000);
  ASSERT_EQ(r.at(base::milliseconds(250), 8'000'000), 1'250'000);
  // 100 ms after the last update, even a collapse of the estimate changes nothing.
  EXPECT_EQ(r.at(base::milliseconds(100), 1'000'000), 1'250'000);
  // 150 ms later the last update is 250 ms old: the drop now halves.
  EXPECT_EQ(r.at(base::milliseconds(150), 1'000'000), 625'000);
  // More than 5 s later the peak is forgotten: the rate follows the new estimate.
  EXPECT_EQ(r.at(base::seconds(6), 16'000'000), 2'000'000);
  // Exactly 5 s is not yet stale.
  EXPECT_EQ(r.at(base::seconds(5), 16'000'000), 2'500'000);
}

TEST(FilePacer, NoEstimateMeansNoPacingAndLeavesTheStateAlone) {
  pacerRig r;
  EXPECT_EQ(r.at({}, 0), 0);
  EXPECT_EQ(r.at({}, -5), 0);
  ASSERT_EQ(r.at({}, 8'000'000), 1'000'000);
  // An empty estimate 250 ms later neither updates the time nor the peak ...
  EXPECT_EQ(r.at(base::milliseconds(250), 0), 0);
  // ... so the next real estimate right after still counts as a step.
  EXPECT_EQ(r.at({}, 8'000'000), 1'250'000);
  // A pacer without an estimate function never paces.
  base::FakeClock clock;
  filePacer none({}, clock);
  EXPECT_EQ(none.Rate(), 0);
}

}  // namespace
}  // namespace kestrova::session::internal
