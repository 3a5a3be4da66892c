#include "desktop/service/latch.h"

#include <gtest/gtest.h>

#include "base/time.h"

namespace kestrova::service {
namespace {

using base::seconds;

TEST(RefusalLatchTest, RefusalHoldsWhileItsEpisodeLastsAndAMinuteAfter) {
  RefusalLatch l;
  EXPECT_FALSE(l.Blocked(seconds(0)));
  EXPECT_EQ(l.RetryAfter(seconds(0)).Wait, seconds(0));

  l.Refuse(seconds(100));
  EXPECT_TRUE(l.Blocked(seconds(130)));
  RefusalLatch::Retry r = l.RetryAfter(seconds(130));
  EXPECT_EQ(r.Wait, seconds(30));
  EXPECT_TRUE(r.AfterEpisodeEnd);
  // The episode goes on past the minute: still blocked.
  EXPECT_TRUE(l.Blocked(seconds(300)));
  EXPECT_EQ(l.RetryAfter(seconds(300)).Wait, seconds(0));

  l.Left();
  // Ended more than a minute after the refusal: free at once, and forgotten.
  EXPECT_FALSE(l.Blocked(seconds(300)));
  EXPECT_FALSE(l.RetryAfter(seconds(300)).AfterEpisodeEnd);
  l.Left();
  EXPECT_FALSE(l.Blocked(seconds(301)));
}

TEST(RefusalLatchTest, EpisodeEndingEarlyStillHoldsTheMinute) {
  RefusalLatch l;
  l.Refuse(seconds(0));
  l.Left();
  EXPECT_TRUE(l.Blocked(seconds(59)));
  RefusalLatch::Retry r = l.RetryAfter(seconds(50));
  EXPECT_EQ(r.Wait, seconds(10));
  EXPECT_FALSE(r.AfterEpisodeEnd);
  EXPECT_FALSE(l.Blocked(seconds(60)));
}

TEST(RefusalLatchTest, UnendedEpisodeHoldsAtMostTenMinutes) {
  RefusalLatch l;
  l.Refuse(seconds(0));
  EXPECT_TRUE(l.Blocked(seconds(599)));
  EXPECT_FALSE(l.Blocked(seconds(600)));
  // Forgotten: a late end of the old episode changes nothing, and a new refusal starts over.
  l.Left();
  l.Refuse(seconds(700));
  EXPECT_TRUE(l.Blocked(seconds(1000)));
}

TEST(RefusalLatchTest, LeftWithoutRefusalDoesNotShortenTheNextOne) {
  RefusalLatch l;
  l.Left();
  l.Refuse(seconds(0));
  EXPECT_TRUE(l.Blocked(seconds(120)));
}

TEST(RefusalLatchTest, BriefBlocksOnlyGrow) {
  RefusalLatch l;
  l.RefuseBriefly(seconds(30));
  l.RefuseBriefly(seconds(10));  // would end earlier: ignored
  EXPECT_TRUE(l.Blocked(seconds(89)));
  RefusalLatch::Retry r = l.RetryAfter(seconds(80));
  EXPECT_EQ(r.Wait, seconds(10));
  EXPECT_FALSE(r.AfterEpisodeEnd);
  EXPECT_FALSE(l.Blocked(seconds(90)));

  // A brief block beside a refusal: whichever ends later.
  l.Refuse(seconds(100));
  l.Left();
  l.RefuseBriefly(seconds(140));
  EXPECT_TRUE(l.Blocked(seconds(170)));
  EXPECT_EQ(l.RetryAfter(seconds(150)).Wait, seconds(50));
  EXPECT_FALSE(l.Blocked(seconds(200)));
}

TEST(RefusalLatchTest, OptionsReplaceTheDefaults) {
  RefusalLatch l({.Hold = seconds(5), .MaxHold = seconds(20), .BriefHold = seconds(2)});
  l.Refuse(seconds(0));
  EXPECT_TRUE(l.Blocked(seconds(19)));
  EXPECT_FALSE(l.Blocked(seconds(20)));
  l.Refuse(seconds(30));
  l.Left();
  EXPECT_TRUE(l.Blocked(seconds(34)));
  EXPECT_FALSE(l.Blocked(seconds(35)));
  l.RefuseBriefly(seconds(40));
  EXPECT_TRUE(l.Blocked(seconds(41)));
  EXPECT_FALSE(l.Blocked(seconds(42)));
}

TEST(LaunchBudgetTest, BurstThenOneTokenPerInterval) {
  LaunchBudget b;
  const base::Duration t0 = seconds(1000);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.Allow(t0)) << i;
  EXPECT_FALSE(b.Allow(t0));
  EXPECT_FALSE(b.Allow(t0 + seconds(14)));
  EXPECT_TRUE(b.Allow(t0 + seconds(15)));
  EXPECT_FALSE(b.Allow(t0 + seconds(15)));
  // A long pause refills to the burst, not beyond.
  const base::Duration t1 = t0 + base::hours(1);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.Allow(t1)) << i;
  EXPECT_FALSE(b.Allow(t1));
}

TEST(LaunchBudgetTest, FractionsOfATokenAddUp) {
  LaunchBudget b({.Burst = 1, .Every = seconds(10)});
  EXPECT_TRUE(b.Allow(seconds(0)));
  // Refused calls still count the time that passed.
  EXPECT_FALSE(b.Allow(seconds(4)));
  EXPECT_FALSE(b.Allow(seconds(8)));
  EXPECT_TRUE(b.Allow(seconds(10)));
}

}  // namespace
}  // namespace kestrova::service
