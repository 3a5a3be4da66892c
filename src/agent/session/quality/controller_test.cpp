#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "agent/session/quality/quality.h"
#include "base/clock.h"
#include "testing/error_matchers.h"

namespace kestrova::quality {
namespace {

using base::milliseconds;
using base::seconds;

class QualityTest : public ::testing::Test {
 protected:
  std::unique_ptr<Controller> Make(Config cfg = {}) {
    cfg.Clock = &clock_;
    auto c = Controller::New(cfg);
    EXPECT_OK(c);
    return c ? std::move(*c) : nullptr;
  }
  // Feeds the same estimate every 250 ms (as the session's quality task does) for d, and
  // returns the tier seen at each evaluation.
  std::vector<int64_t> Hold(Controller& c, int64_t bps, base::Duration d) {
    std::vector<int64_t> tiers;
    for (base::Duration t{0}; t < d; t += milliseconds(250)) {
      c.OnTargetBitrate(bps);
      tiers.push_back(c.Snapshot().Tier);
      clock_.Advance(milliseconds(250));
    }
    return tiers;
  }
  void Encode(Controller& c, base::Duration took, int n = 1) {
    for (int i = 0; i < n; ++i) c.OnEncoded({1000, took});
  }
  base::FakeClock clock_;
};

TEST_F(QualityTest, EmptyConfigStartsOnBalancedTierTwo) {
  auto c = Make();
  Output o = c->Output();
  EXPECT_EQ(c->Snapshot().Tier, 2);
  EXPECT_EQ(o.FPS, 30);
  EXPECT_EQ(o.Scale, 1.0);
  EXPECT_EQ(o.BitrateBps, 1'275'000);
  EXPECT_EQ(o.MinQP, 20);
  EXPECT_EQ(o.MaxQP, 38);
  EXPECT_EQ(o.Width, 0);
  EXPECT_EQ(o.Height, 0);
  EXPECT_EQ(o.ClearTextMinQP, 0);

  auto sized = Make({.SourceWidth = 1920, .SourceHeight = 1080});
  EXPECT_EQ(sized->Output().Width, 1920);
  EXPECT_EQ(sized->Output().Height, 1080);
}

TEST_F(QualityTest, NormalizeAndNewRefuseBadInput) {
  auto ok = Normalize({});
  ASSERT_OK(ok);
  EXPECT_EQ(*ok, (Settings{"balanced", 30, 0, false}));

  struct Case {
    Settings in;
    std::string text;
  } cases[] = {
      {{"turbo", 0, 0, false}, "quality: unknown preset \"turbo\""},
      {{"speed", 61, 0, false}, "quality: max_fps 61 out of range 1..60"},
      {{"speed", -1, 0, false}, "quality: max_fps -1 out of range 1..60"},
      {{"speed", 30, -5, false}, "quality: negative max_width -5"},
  };
  for (const auto& tc : cases) {
    auto r = Normalize(tc.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), tc.text);
    auto n = Controller::New({.Clock = &clock_, .Settings = tc.in});
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), "quality: invalid settings: " + tc.text);
  }
  auto neg = Controller::New({.Clock = &clock_, .SourceWidth = -2, .SourceHeight = 10});
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().Text(), "quality: negative source size -2x10");
}

TEST_F(QualityTest, FailedCallsChangeNothing) {
  auto c = Make({.SourceWidth = 1280, .SourceHeight = 720});
  const Output before = c->Output();
  auto s = c->SetSettings({"nope", 0, 0, false});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "quality: invalid settings: quality: unknown preset \"nope\"");
  auto z = c->SetSourceSize(-1, 5);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().Text(), "quality: negative source size -1x5");
  EXPECT_EQ(c->Output(), before);
}

TEST_F(QualityTest, DegradesAfterTwoSecondsToHighestRecentEstimate) {
  auto c = Make();
  // 500,000 held: tier 2 until the first evaluation at or after 2 s, then tier 1.
  auto tiers = Hold(*c, 500'000, milliseconds(2250));
  EXPECT_EQ(tiers, (std::vector<int64_t>{2, 2, 2, 2, 2, 2, 2, 2, 1}));

  // The tier of the highest estimate of the last 500 ms is taken, not the newest one.
  auto d = Make();
  d->OnTargetBitrate(900'000);  // arms
  clock_.Advance(milliseconds(1700));
  d->OnTargetBitrate(900'000);  // 300 ms before the end: tier 1 by itself
  clock_.Advance(milliseconds(300));
  d->OnTargetBitrate(100'000);  // 2 s: the newest alone would be tier 0
  EXPECT_EQ(d->Snapshot().Tier, 1);
}

TEST_F(QualityTest, OneEvaluationAboveDisarmsTheDegradeTimer) {
  auto c = Make();
  Hold(*c, 500'000, milliseconds(1500));
  c->OnTargetBitrate(1'000'000);  // back at tier 2's floor
  auto tiers = Hold(*c, 500'000, milliseconds(2250));
  EXPECT_EQ(tiers.back(), 1);
  EXPECT_EQ(tiers[tiers.size() - 2], 2);  // the 2 s started again
}

TEST_F(QualityTest, NegativeEstimateCountsAsZero) {
  auto c = Make();
  auto u = c->OnTargetBitrate(-5);
  EXPECT_EQ(c->Snapshot().EstimateBps, 0);
  EXPECT_EQ(u.Output.BitrateBps, 150'000);
  Hold(*c, -5, milliseconds(2250));
  EXPECT_EQ(c->Snapshot().Tier, 0);
}

TEST_F(QualityTest, ImprovesAfterFiveSecondsWithMargin) {
  auto c = Make();
  Hold(*c, 500'000, milliseconds(2250));
  ASSERT_EQ(c->Snapshot().Tier, 1);

  // 1,100,000 is above tier 2's floor but below 1.2 × it: it never climbs.
  EXPECT_EQ(Hold(*c, 1'100'000, seconds(10)).back(), 1);
  // 1,200,000 held for 5 s climbs.
  auto tiers = Hold(*c, 1'200'000, milliseconds(5250));
  EXPECT_EQ(tiers[tiers.size() - 2], 1);
  EXPECT_EQ(tiers.back(), 2);
  // 3,000,000 does not climb to tier 3 (it needs 3,600,000), but does not fall back either.
  EXPECT_EQ(Hold(*c, 3'000'000, seconds(10)).back(), 2);
  EXPECT_EQ(Hold(*c, 3'600'000, milliseconds(5250)).back(), 3);
  EXPECT_EQ(Hold(*c, 3'000'000, seconds(10)).back(), 3);
}

TEST_F(QualityTest, ImproveTakesTheLowestTargetSeenMeanwhile) {
  auto c = Make({.InitialEstimateBps = 500'000});
  ASSERT_EQ(c->Snapshot().Tier, 1);
  c->OnTargetBitrate(4'000'000);  // supports tier 3
  clock_.Advance(seconds(2));
  c->OnTargetBitrate(1'300'000);  // then only tier 2
  clock_.Advance(seconds(3));
  c->OnTargetBitrate(4'000'000);
  EXPECT_EQ(c->Snapshot().Tier, 2);
}

TEST_F(QualityTest, ScaleChangesAtOnceFirstThenAtMostEveryTenSeconds) {
  auto c = Make({.SourceWidth = 1366, .SourceHeight = 768});
  // Tier 2 to tier 1: the scale falls to 0.75 at once (no earlier change) and asks for an IDR.
  Hold(*c, 500'000, seconds(2));
  auto u = c->OnTargetBitrate(500'000);
  ASSERT_EQ(c->Snapshot().Tier, 1);
  EXPECT_EQ(u.Output.Scale, 0.75);
  EXPECT_EQ(u.Output.Width, 1024);
  EXPECT_EQ(u.Output.Height, 576);
  EXPECT_TRUE(u.Changed);
  EXPECT_TRUE(u.RequestIDR);
  const base::Duration changed = clock_.Monotonic();

  // Back to tier 2 after 5 s: the scale waits for 10 s after the previous change.
  Hold(*c, 1'200'000, milliseconds(5250));
  ASSERT_EQ(c->Snapshot().Tier, 2);
  EXPECT_EQ(c->Output().Scale, 0.75);
  while (clock_.Monotonic() - changed < seconds(10)) {
    auto t = c->Tick();
    EXPECT_EQ(t.Output.Scale, 0.75);
    EXPECT_FALSE(t.RequestIDR);
    clock_.Advance(milliseconds(250));
  }
  auto up = c->Tick();
  EXPECT_EQ(up.Output.Scale, 1.0);
  EXPECT_TRUE(up.RequestIDR);
  EXPECT_EQ(up.Output.Width, 1366);
}

TEST_F(QualityTest, MaxWidthLimitsScaleAtOnce) {
  auto c = Make({.SourceWidth = 2560, .SourceHeight = 1440});
  auto u = c->SetSettings({"balanced", 30, 1280, false});
  ASSERT_OK(u);
  EXPECT_LE(u->Output.Scale, 0.5);
  EXPECT_EQ(u->Output.Width, 1280);
  EXPECT_EQ(u->Output.Height, 720);
  EXPECT_TRUE(u->RequestIDR);
  // The size is at least 2 and even.
  auto tiny = c->SetSourceSize(3, 1);
  ASSERT_OK(tiny);
  EXPECT_EQ(tiny->Output.Width, 2);
  EXPECT_EQ(tiny->Output.Height, 2);
}

TEST_F(QualityTest, BitrateIsEightyFivePercentWithinBounds) {
  struct Case {
    const char* preset;
    int64_t est;
    int64_t want;
  } cases[] = {
      {"balanced", 100'000, 150'000},      {"balanced", 20'000'000, 8'000'000},
      {"balanced", 1'000'099, 850'084},    {"speed", 5'000'000, 2'000'000},
      {"quality", 30'000'000, 20'000'000},
  };
  for (const auto& tc : cases) {
    auto c = Make({.Settings = {tc.preset, 0, 0, false}});
    EXPECT_EQ(c->OnTargetBitrate(tc.est).Output.BitrateBps, tc.want) << tc.preset << " " << tc.est;
  }
}

TEST_F(QualityTest, PresetChangeTakesItsTierAtOnce) {
  auto c = Make();
  auto u = c->SetSettings({"quality", 0, 0, false});
  ASSERT_OK(u);
  EXPECT_EQ(c->Snapshot().Tier, 2);
  EXPECT_EQ(u->Output.FPS, 15);
  EXPECT_EQ(u->Output.MinQP, 16);
  EXPECT_EQ(u->Output.MaxQP, 32);
  EXPECT_TRUE(u->Changed);
  EXPECT_FALSE(u->RequestIDR);
  // MaxFPS caps the tier's frame rate.
  EXPECT_EQ(c->SetSettings({"quality", 12, 0, false})->Output.FPS, 12);
}

TEST_F(QualityTest, ClearTextFloorBorrowsTheNextPreset) {
  struct Case {
    const char* preset;
    bool clear;
    int64_t floor;
  } cases[] = {
      {"speed", true, 20}, {"balanced", true, 16}, {"quality", true, 0}, {"balanced", false, 0}};
  for (const auto& tc : cases) {
    auto c = Make({.Settings = {tc.preset, 0, 0, tc.clear}});
    EXPECT_EQ(c->Output().ClearTextMinQP, tc.floor) << tc.preset;
    EXPECT_EQ(c->Output().ClearText, tc.clear);
  }
}

TEST_F(QualityTest, ThreeSlowEncodesStepTheFrameRate) {
  auto c = Make();
  ASSERT_EQ(c->Output().FPS, 30);
  Encode(*c, milliseconds(27), 2);
  EXPECT_EQ(c->Output().FPS, 30);
  auto u = c->OnEncoded({1000, milliseconds(27)});
  EXPECT_EQ(u.Output.FPS, 20);
  EXPECT_TRUE(c->Snapshot().CPULimited);
  // A fast encode breaks the run: two slow ones are not enough afterwards.
  Encode(*c, milliseconds(40), 2);
  Encode(*c, milliseconds(1));
  Encode(*c, milliseconds(40), 2);
  EXPECT_EQ(c->Output().FPS, 20);
}

TEST_F(QualityTest, SlowWindowAverageStepsTheFrameRate) {
  auto c = Make();
  for (int i = 0; i < 7; ++i) {
    Encode(*c, milliseconds(i % 2 == 0 ? 20 : 32));
    EXPECT_EQ(c->Output().FPS, 30) << i;
  }
  Encode(*c, milliseconds(32));  // the eighth: mean 26 ms
  EXPECT_EQ(c->Output().FPS, 20);
}

TEST_F(QualityTest, PressureStepsFrameRateThenScale) {
  auto c = Make({.Settings = {"balanced", 60, 0, false},
                 .InitialEstimateBps = 4'000'000,
                 .SourceWidth = 1920,
                 .SourceHeight = 1080});
  ASSERT_EQ(c->Output().FPS, 60);
  std::vector<int64_t> fps;
  std::vector<double> scales;
  for (int i = 0; i < 7; ++i) {
    Encode(*c, milliseconds(900), 3);  // slow at any frame rate
    fps.push_back(c->Output().FPS);
    scales.push_back(c->Output().Scale);
  }
  EXPECT_EQ(fps, (std::vector<int64_t>{30, 20, 15, 10, 10, 10, 10}));
  // The first scale change is immediate; the second waits for the scale interval.
  EXPECT_EQ(scales, (std::vector<double>{1, 1, 1, 1, 0.75, 0.75, 0.75}));
  clock_.Advance(seconds(10));
  EXPECT_EQ(c->Tick().Output.Scale, 0.5);
}

TEST_F(QualityTest, PressureAtTenFpsLowersScaleCapThenStops) {
  auto c = Make({.Settings = {"quality", 0, 0, false}, .InitialEstimateBps = 500'000});
  ASSERT_EQ(c->Output().FPS, 10);
  ASSERT_EQ(c->Output().Scale, 1.0);
  Encode(*c, milliseconds(90), 3);
  EXPECT_EQ(c->Output().Scale, 0.75);
  clock_.Advance(seconds(10));
  Encode(*c, milliseconds(90), 3);
  EXPECT_EQ(c->Output().Scale, 0.5);
  clock_.Advance(seconds(10));
  Encode(*c, milliseconds(90), 3);
  EXPECT_EQ(c->Output().Scale, 0.5);
  EXPECT_TRUE(c->Snapshot().CPULimited);
}

TEST_F(QualityTest, ReliefLiftsScaleCapFirstAfterFiveSecondsOfFastWindows) {
  auto c = Make({.Settings = {"balanced", 60, 0, false}, .InitialEstimateBps = 4'000'000});
  for (int i = 0; i < 4; ++i) Encode(*c, milliseconds(900), 3);  // fps cap 10
  Encode(*c, milliseconds(900), 3);                              // scale cap 0.75
  ASSERT_EQ(c->Output().FPS, 10);
  ASSERT_EQ(c->Output().Scale, 0.75);

  // Eight fast encodes arm the timer; it lifts only once 5 s have passed.
  Encode(*c, milliseconds(5), 8);
  clock_.Advance(milliseconds(4900));
  Encode(*c, milliseconds(5));
  EXPECT_EQ(c->Output().Scale, 0.75);
  clock_.Advance(milliseconds(100));
  Encode(*c, milliseconds(5));
  clock_.Advance(seconds(10));  // let the scale rate limit pass
  EXPECT_EQ(c->Tick().Output.Scale, 1.0);
  EXPECT_EQ(c->Output().FPS, 10);  // the frame-rate cap stays until the next relief

  // A window averaging 20 ms (between 15 and 25) disarms the timer.
  Encode(*c, milliseconds(5), 8);
  clock_.Advance(seconds(4));
  Encode(*c, milliseconds(20), 8);
  clock_.Advance(seconds(2));
  Encode(*c, milliseconds(5), 8);  // arms again
  EXPECT_EQ(c->Output().FPS, 10);
  clock_.Advance(seconds(5));
  Encode(*c, milliseconds(5));
  EXPECT_EQ(c->Output().FPS, 15);

  // Further reliefs: 15 → 20 → 30 → no cap.
  std::vector<int64_t> fps;
  for (int i = 0; i < 3; ++i) {
    Encode(*c, milliseconds(5), 8);
    clock_.Advance(seconds(5));
    Encode(*c, milliseconds(5));
    fps.push_back(c->Output().FPS);
  }
  EXPECT_EQ(fps, (std::vector<int64_t>{20, 30, 60}));
  EXPECT_FALSE(c->Snapshot().CPULimited);
}

TEST_F(QualityTest, RefineThenHeartbeatTimeline) {
  auto c = Make();
  const base::Duration t0 = clock_.Monotonic();
  EXPECT_EQ(c->NextIdle(), std::make_pair(t0 + seconds(1), IdleHeartbeat));

  clock_.Advance(milliseconds(100));
  c->OnScreenChange();
  const base::Duration t = clock_.Monotonic();
  EXPECT_EQ(c->NextIdle(), std::make_pair(t + milliseconds(300), IdleRefine));

  clock_.Advance(milliseconds(299));
  EXPECT_EQ(c->PollIdle(), IdleAction{});  // early: nothing changes
  EXPECT_EQ(c->NextIdle(), std::make_pair(t + milliseconds(300), IdleRefine));

  clock_.Advance(milliseconds(1));
  // Balanced, 1,275,000 b/s: MinQP 20 − 4, twice the rate.
  EXPECT_EQ(c->PollIdle(), (IdleAction{IdleRefine, 16, 38, 2'550'000}));
  const base::Duration first = clock_.Monotonic();
  EXPECT_EQ(c->NextIdle(), std::make_pair(first + base::Duration(seconds(1)) / 30, IdleRefine));
  clock_.Advance(base::Duration(seconds(1)) / 30);
  EXPECT_EQ(c->PollIdle().Kind, IdleRefine);
  const base::Duration second = clock_.Monotonic();

  // After two refines, heartbeats every second since the last idle action.
  EXPECT_EQ(c->NextIdle(), std::make_pair(second + seconds(1), IdleHeartbeat));
  clock_.Advance(seconds(1));
  EXPECT_EQ(c->PollIdle(), (IdleAction{IdleHeartbeat, 20, 38, 1'275'000}));
  EXPECT_EQ(c->NextIdle().first, clock_.Monotonic() + seconds(1));
}

TEST_F(QualityTest, RefineBurstIsCappedAndNeedsEstimate) {
  auto c = Make({.InitialEstimateBps = 6'000'000});  // 5,100,000 b/s; ×2 is above 8,000,000
  c->OnScreenChange();
  clock_.Advance(milliseconds(300));
  EXPECT_EQ(c->PollIdle().BitrateBps, 8'000'000);

  auto low = Make({.InitialEstimateBps = 299'999});
  low->OnScreenChange();
  EXPECT_EQ(low->NextIdle().second, IdleHeartbeat);
  clock_.Advance(seconds(1));
  EXPECT_EQ(low->PollIdle().Kind, IdleHeartbeat);
}

TEST_F(QualityTest, SnapshotCountsTheLastSecond) {
  auto c = Make();
  c->OnEncoded({1000, milliseconds(4)});
  c->OnScreenChange();
  clock_.Advance(milliseconds(600));
  c->OnEncoded({500, milliseconds(8)});
  c->OnEncoded({0, milliseconds(6)});  // an empty picture is not a byte record
  c->OnScreenChange();
  auto s = c->Snapshot();
  EXPECT_EQ(s.EncodedBitrateBps, 12'000);
  EXPECT_EQ(s.DirtyFPS, 2);
  EXPECT_EQ(s.AvgEncodeTime, milliseconds(6));
  clock_.Advance(milliseconds(500));
  s = c->Snapshot();
  EXPECT_EQ(s.EncodedBitrateBps, 4'000);
  EXPECT_EQ(s.DirtyFPS, 1);
  EXPECT_EQ(s.EstimateBps, 1'500'000);
}

TEST_F(QualityTest, AbsurdFrameFiguresSaturateInsteadOfOverflowing) {
  auto c = Make();
  for (int i = 0; i < 3; ++i) c->OnEncoded({INT64_MAX, base::Duration::max()});
  EXPECT_EQ(c->Output().FPS, 20);  // counted as slow encodes
  c->OnEncoded({INT64_MAX, base::Duration::max()});
  auto s = c->Snapshot();
  EXPECT_EQ(s.EncodedBitrateBps, INT64_MAX);
  EXPECT_EQ(s.AvgEncodeTime, base::Duration::max());
}

}  // namespace
}  // namespace kestrova::quality
