#include <gtest/gtest.h>

#include "base/clock.h"
#include "signalclient/limits_internal.h"

namespace kestrova::signalclient::internal {
namespace {

sessionID sid(int n) {
  sessionID s{};
  s[0] = static_cast<uint8_t>(n);
  s[1] = static_cast<uint8_t>(n >> 8);
  return s;
}

TEST(SIDQuota, SenderShareExpiresWithTheGuard) {
  base::FakeClock clock;
  sidQuota q(clock, 256);
  q.charge("a");
  clock.Advance(base::seconds(1));
  for (int i = 1; i < 256; ++i) q.charge("a");
  EXPECT_TRUE(q.over("a"));
  EXPECT_FALSE(q.over("b"));
  clock.Advance(kGuardRetention - base::seconds(1) - base::nanoseconds(1));
  EXPECT_TRUE(q.over("a"));
  clock.Advance(base::nanoseconds(1));  // the oldest entry is 49 h 4 min old
  EXPECT_FALSE(q.over("a"));
  q.charge("a");
  EXPECT_TRUE(q.over("a"));
}

// Senders seen once and never again leave the table once their entries expire: rounds of fresh
// senders a guard's lifetime apart do not pile up.
TEST(SIDQuota, SendersThatNeverReturnAreSwept) {
  base::FakeClock clock;
  sidQuota q(clock, 256);
  const size_t perRound = 3 * kMaxLimitedSenders;
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < perRound; ++i)
      q.charge("r" + std::to_string(round) + "-" + std::to_string(i));
    EXPECT_LE(q.senders(), 2 * perRound) << "round " << round;
    clock.Advance(kGuardRetention + base::hours(1));
  }
  q.charge("last");
  EXPECT_FALSE(q.over("r3-0"));
}

// The table follows the senders whose entries are live: one-time senders leave as their
// entries expire, however far the table is from any size it might be swept at.
TEST(SIDQuota, ExpiredSendersLeaveAsTheirEntriesExpire) {
  base::FakeClock clock;
  sidQuota q(clock, 256);
  // More than the kMaxLimitedSenders a table might first be swept at.
  const int n = static_cast<int>(kMaxLimitedSenders) + 2000;
  for (int i = 0; i < n; ++i) {
    q.charge("s" + std::to_string(i));
    clock.Advance(base::seconds(1));
  }
  q.charge("held");
  q.charge("held");
  EXPECT_EQ(q.senders(), static_cast<size_t>(n) + 1);

  // The entries of s0 to s<n/2> are now 49 h 4 min old or older: those senders are gone, the
  // rest stay.
  clock.Advance(kGuardRetention - base::seconds(n / 2));
  EXPECT_EQ(q.senders(), static_cast<size_t>(n - n / 2 - 1) + 1);
  EXPECT_FALSE(q.over("s0"));
  q.charge("late");
  EXPECT_EQ(q.senders(), static_cast<size_t>(n - n / 2 - 1) + 2);

  // Once every entry of the flood has expired only the later sender is left.
  clock.Advance(base::seconds(n));
  EXPECT_EQ(q.senders(), 1u);
  // A sender's count went with its entries: a returning one starts from nothing.
  sidQuota two(clock, 2);
  two.charge("a");
  two.charge("a");
  EXPECT_TRUE(two.over("a"));
  clock.Advance(kGuardRetention);
  EXPECT_FALSE(two.over("a"));
  two.charge("a");
  EXPECT_FALSE(two.over("a"));
  EXPECT_EQ(two.senders(), 1u);
}

TEST(AnsweredSet, RetentionAndCaps) {
  base::FakeClock clock;
  answeredSet s(clock, 1024, 8);
  EXPECT_TRUE(s.add("a", sid(1)));
  EXPECT_FALSE(s.add("a", sid(1)));  // already answered
  EXPECT_FALSE(s.add("b", sid(1)));
  clock.Advance(kGuardRetention - base::seconds(1));
  EXPECT_TRUE(s.seen(sid(1)));
  clock.Advance(base::seconds(1));
  EXPECT_FALSE(s.seen(sid(1)));  // exactly 49 h 4 min: forgotten
  EXPECT_TRUE(s.add("a", sid(1)));

  for (int i = 2; i < 9; ++i) EXPECT_TRUE(s.add("a", sid(i)));
  EXPECT_FALSE(s.add("a", sid(100)));  // the ninth of one sender
  EXPECT_TRUE(s.add("b", sid(100)));

  answeredSet small(clock, 3, 8);
  EXPECT_TRUE(small.add("a", sid(1)));
  EXPECT_TRUE(small.add("b", sid(2)));
  EXPECT_TRUE(small.add("c", sid(3)));
  EXPECT_FALSE(small.add("d", sid(4)));  // the whole set is full
  clock.Advance(kGuardRetention);
  EXPECT_TRUE(small.add("d", sid(4)));  // the sweep made room
}

TEST(ChainFailLimiter, ThreePerWindow) {
  base::FakeClock clock;
  chainFailLimiter l(clock);
  EXPECT_FALSE(l.exceeded("a"));
  EXPECT_TRUE(l.note("a"));
  clock.Advance(base::seconds(10));
  EXPECT_TRUE(l.note("a"));
  EXPECT_FALSE(l.exceeded("a"));
  EXPECT_TRUE(l.note("a"));
  EXPECT_TRUE(l.exceeded("a"));
  EXPECT_FALSE(l.note("a"));
  clock.Advance(base::seconds(50) - base::nanoseconds(1));
  EXPECT_TRUE(l.exceeded("a"));
  clock.Advance(base::nanoseconds(1));
  EXPECT_FALSE(l.exceeded("a"));
  EXPECT_TRUE(l.note("a"));  // a new window with a count of 1
  EXPECT_TRUE(l.note("a"));
  EXPECT_TRUE(l.note("a"));
  EXPECT_FALSE(l.note("a"));
}

TEST(ChainFailLimiter, FullTableRefusesNewSenders) {
  base::FakeClock clock;
  chainFailLimiter l(clock);
  for (size_t i = 0; i < kMaxLimitedSenders; ++i) EXPECT_TRUE(l.note("s" + std::to_string(i)));
  clock.Advance(base::seconds(59));
  EXPECT_FALSE(l.note("new"));
  EXPECT_FALSE(l.exceeded("new"));
  clock.Advance(base::seconds(1));
  EXPECT_TRUE(l.note("new"));  // the expired windows were swept
}

TEST(RequestThrottle, PromptGapAndRateLimitedAnswers) {
  base::FakeClock clock;
  requestThrottle t(clock);
  EXPECT_FALSE(t.blocked("a"));
  t.admitted("a");  // time 0
  clock.Advance(base::seconds(10));
  EXPECT_FALSE(t.dropEarly("a"));
  EXPECT_TRUE(t.blocked("a"));
  t.noteReply("a");
  clock.Advance(base::seconds(10));  // 20 s
  EXPECT_FALSE(t.dropEarly("a"));
  EXPECT_TRUE(t.blocked("a"));
  t.noteReply("a");
  clock.Advance(base::seconds(5));  // 25 s: dropped silently
  EXPECT_TRUE(t.dropEarly("a"));
  clock.Advance(base::seconds(5));  // 30 s
  EXPECT_FALSE(t.dropEarly("a"));
  EXPECT_FALSE(t.blocked("a"));
}

TEST(RequestThrottle, DenialBlocksGrowAndAnAcceptResetsThem) {
  base::FakeClock clock;
  requestThrottle t(clock);
  auto blockOf = [&](const char* id) {
    base::Duration d{};
    while (t.blocked(id)) {
      clock.Advance(base::seconds(1));
      d += base::seconds(1);
    }
    return d;
  };
  const base::Duration want[] = {base::minutes(5), base::minutes(5), base::minutes(10),
                                 base::minutes(10)};
  for (base::Duration w : want) {
    t.refused("a");
    EXPECT_EQ(blockOf("a"), w);
  }
  t.accepted("a");
  t.refused("a");
  EXPECT_EQ(blockOf("a"), base::minutes(5));
  // A block is never shortened: an admission inside a denial block keeps its end.
  t.refused("a");
  clock.Advance(base::minutes(1));
  t.admitted("a");
  EXPECT_EQ(blockOf("a"), base::minutes(4));
}

TEST(RequestThrottle, FullTableBlocksNewSenders) {
  base::FakeClock clock;
  requestThrottle t(clock);
  for (size_t i = 0; i < kMaxLimitedSenders; ++i) t.admitted("s" + std::to_string(i));
  clock.Advance(base::minutes(59));
  EXPECT_TRUE(t.blocked("new"));
  t.admitted("new");  // no room: nothing recorded
  t.noteReply("new");
  EXPECT_FALSE(t.dropEarly("new"));
  EXPECT_TRUE(t.blocked("new"));
  clock.Advance(base::minutes(1) + base::nanoseconds(1));
  EXPECT_TRUE(t.blocked("new"));  // the blocks ended only 59.5 minutes ago
  clock.Advance(base::seconds(30));
  EXPECT_FALSE(t.blocked("new"));  // block ends and admissions over an hour old: pruned
}

}  // namespace
}  // namespace kestrova::signalclient::internal
