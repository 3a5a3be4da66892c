#include "kep/replay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "kep/codes.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

using base::hours;
using base::milliseconds;
using base::minutes;

constexpr const char* kA = "123456786";
constexpr const char* kB = "987654329";

SessionID Sid(uint32_t n) {
  SessionID s{};
  s[0] = 0xAB;
  s[12] = static_cast<uint8_t>(n >> 24);
  s[13] = static_cast<uint8_t>(n >> 16);
  s[14] = static_cast<uint8_t>(n >> 8);
  s[15] = static_cast<uint8_t>(n);
  return s;
}

class ReplayGuardTest : public ::testing::Test {
 protected:
  // An envelope stamped with the fake clock's local time plus skewMs.
  Envelope Env(const SessionID& sid, std::string type, std::string from, int64_t seq,
               int64_t skewMs = 0) {
    Envelope e;
    e.V = 1;
    e.SID = sid;
    e.From = std::move(from);
    e.To = kB;
    e.Seq = seq;
    e.TS = base::UnixMilli(clock.Now()) + skewMs;
    e.Type = std::move(type);
    e.Body = "{}";
    return e;
  }
  Envelope Request(const SessionID& sid, int64_t seq = 1, int64_t skewMs = 0) {
    return Env(sid, "session.request", kA, seq, skewMs);
  }

  static std::string Text(const base::Error& err) { return err ? err.Text() : "<nil>"; }

  base::FakeClock clock;
};

TEST_F(ReplayGuardTest, TimeWindow) {
  auto g = NewReplayGuard(&clock, 0, {}, {});
  const int64_t now = base::UnixMilli(clock.Now());
  EXPECT_FALSE(g->Check(Request(Sid(1), 1, -120000)));
  EXPECT_FALSE(g->Check(Request(Sid(2), 1, +120000)));
  base::Error err = g->Check(Request(Sid(3), 1, -120001));
  EXPECT_EQ(Text(err), base::Sprintf("replay guard: ts %d is -120001 ms from local time, window "
                                     "120000 ms: kep: replay",
                                     now - 120001));
  EXPECT_THAT(err, testing::IsError(ErrReplay));
  EXPECT_EQ(ErrorCode(err), "replay");
  err = g->Check(Request(Sid(4), 1, +120001));
  EXPECT_EQ(Text(err), base::Sprintf("replay guard: ts %d is 120001 ms from local time, window "
                                     "120000 ms: kep: replay",
                                     now + 120001));
  EXPECT_EQ(g->Len(), 2u);

  // The window comes first, whatever the type: a late envelope of a running session fails it.
  err = g->Check(Env(Sid(1), "session.cancel", kA, 2, -200000));
  EXPECT_NE(Text(err).find("from local time"), std::string::npos) << Text(err);
  EXPECT_FALSE(g->Check(Env(Sid(1), "session.cancel", kA, 2)));

  // Extreme stamps are refused without overflowing.
  Envelope far = Request(Sid(5));
  far.TS = INT64_MIN;
  EXPECT_THAT(g->Check(far), testing::IsError(ErrReplay));
  far.TS = INT64_MAX;
  EXPECT_THAT(g->Check(far), testing::IsError(ErrReplay));
}

TEST_F(ReplayGuardTest, ClockOffset) {
  auto g = NewReplayGuard(&clock, 0, {}, {});
  EXPECT_EQ(g->ClockOffset(), base::Duration::zero());
  g->SetClockOffset(minutes(5));
  EXPECT_EQ(g->ClockOffset(), minutes(5));

  // A sender that stamps its unadjusted local time is 5 minutes behind the service's clock.
  base::Error err = g->Check(Request(Sid(1)));
  EXPECT_NE(Text(err).find("is -300000 ms from local time"), std::string::npos) << Text(err);
  EXPECT_FALSE(g->Check(Request(Sid(1), 1, 300000)));
  EXPECT_FALSE(g->Check(Request(Sid(2), 1, 300000 + 120000)));
  EXPECT_TRUE(g->Check(Request(Sid(3), 1, 300000 + 120001)));
  g->SetClockOffset(-minutes(5));
  EXPECT_FALSE(g->Check(Request(Sid(4), 1, -300000)));

  // The offset has no say in how long sessions are remembered (idle 24 h).
  EXPECT_EQ(g->LiveLen(), 3u);
  clock.Advance(hours(24) - milliseconds(1));
  EXPECT_EQ(g->LiveLen(), 3u);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(g->LiveLen(), 0u);

  // An absurd offset only makes every envelope fail the window.
  g->SetClockOffset(base::Duration::max());
  EXPECT_THAT(g->Check(Request(Sid(9))), testing::IsError(ErrReplay));
}

TEST_F(ReplayGuardTest, RequestSequence) {
  auto g = NewReplayGuard(&clock, 0, {}, {});
  base::Error err = g->Check(Request(Sid(1), 2));
  EXPECT_EQ(Text(err), "replay guard: session.request with seq 2, want 1: kep: replay");
  EXPECT_EQ(g->Len(), 0u);
  EXPECT_FALSE(g->Check(Request(Sid(1), 1)));
  EXPECT_EQ(g->Len(), 1u);
  err = g->Check(Request(Sid(1), 1));
  EXPECT_EQ(Text(err), "replay guard: session.request with a sid seen before: kep: replay");
  // Also from another device, and also once the session has moved on.
  EXPECT_FALSE(g->Check(Env(Sid(1), "session.cancel", kA, 2)));
  EXPECT_THAT(g->Check(Env(Sid(1), "session.request", kB, 1)), testing::IsError(ErrReplay));
  EXPECT_EQ(g->Len(), 1u);
}

TEST_F(ReplayGuardTest, LaterEnvelopesRiseWithGaps) {
  auto g = NewReplayGuard(&clock, 0, {}, {});
  ASSERT_FALSE(g->Check(Request(Sid(1))));
  EXPECT_FALSE(g->Check(Env(Sid(1), "session.cancel", kA, 2)));
  EXPECT_EQ(Text(g->Check(Env(Sid(1), "session.cancel", kA, 2))),
            "replay guard: seq 2 after 2: kep: replay");
  EXPECT_FALSE(g->Check(Env(Sid(1), "ice.candidate", kA, 7)));
  EXPECT_EQ(Text(g->Check(Env(Sid(1), "ice.candidate", kA, 3))),
            "replay guard: seq 3 after 7: kep: replay");
  // Another device cannot speak in this session, and its refusal moves nothing.
  EXPECT_EQ(Text(g->Check(Env(Sid(1), "sdp.answer", kB, 8))),
            "replay guard: sdp.answer from 987654329, session partner is 123456786: kep: replay");
  EXPECT_FALSE(g->Check(Env(Sid(1), "sdp.answer", kA, 8)));
  // An unknown type of a known session is judged like any other.
  EXPECT_FALSE(g->Check(Env(Sid(1), "future.thing", kA, 9)));

  EXPECT_EQ(Text(g->Check(Env(Sid(2), "sdp.offer", kA, 2))),
            "replay guard: sdp.offer for an unknown session: kep: replay");
  EXPECT_EQ(Text(g->Check(nullptr)), "replay guard: nil envelope: kep: bad envelope");
  EXPECT_THAT(g->Check(nullptr), testing::IsError(ErrBadEnvelope));
}

TEST_F(ReplayGuardTest, ClosedSessions) {
  auto g = NewReplayGuard(&clock, 0, minutes(30), hours(2));
  ASSERT_FALSE(g->Check(Request(Sid(1))));
  ASSERT_FALSE(g->Check(Env(Sid(1), "sdp.offer", kA, 2)));
  g->Close(Sid(1));
  g->Close(Sid(1));   // no effect: closedAt stays
  g->Close(Sid(99));  // unknown: nothing recorded
  EXPECT_EQ(g->Len(), 1u);

  for (int64_t seq : {2, 3, 100}) {
    EXPECT_EQ(Text(g->Check(Env(Sid(1), "session.end", kA, seq))),
              "replay guard: session.end for a closed session: kep: replay");
  }
  EXPECT_EQ(Text(g->Check(Request(Sid(1)))),
            "replay guard: session.request with a sid seen before: kep: replay");

  // Remembered for the retention after Close (30 min), however recent its traffic.
  clock.Advance(minutes(30) - milliseconds(1));
  g->Close(Sid(1));
  EXPECT_EQ(Text(g->Check(Env(Sid(1), "session.end", kA, 5))),
            "replay guard: session.end for a closed session: kep: replay");
  clock.Advance(milliseconds(1));
  // Exactly the retention: expired. Check forgets it on the way, so the ID counts as never
  // seen and a fresh request with seq 1 is accepted.
  EXPECT_EQ(g->Len(), 1u);
  EXPECT_EQ(Text(g->Check(Env(Sid(1), "session.end", kA, 5))),
            "replay guard: session.end for an unknown session: kep: replay");
  EXPECT_EQ(g->Len(), 0u);
  EXPECT_FALSE(g->Check(Request(Sid(1))));
}

TEST_F(ReplayGuardTest, RegisteredSessions) {
  auto g = NewReplayGuard(&clock, 0, {}, {});
  base::Error err = g->Register(Sid(1), "123-456-786");
  EXPECT_EQ(Text(err), R"(replay guard: register peer "123-456-786": kep: invalid device ID)");
  EXPECT_THAT(err, testing::IsError(ErrInvalidID));
  EXPECT_THAT(g->Register(Sid(1), "123456787"), testing::IsError(ErrInvalidID));  // bad check digit
  EXPECT_EQ(g->Len(), 0u);

  ASSERT_FALSE(g->Register(Sid(1), kB));
  EXPECT_EQ(Text(g->Register(Sid(1), kB)), "replay guard: register: sid already used: kep: replay");
  EXPECT_EQ(Text(g->Check(Request(Sid(1)))),
            "replay guard: session.request with a sid seen before: kep: replay");
  EXPECT_THAT(g->Check(Env(Sid(1), "session.accept", kA, 1)), testing::IsError(ErrReplay));
  // The partner's first answer may carry any number from 1.
  EXPECT_FALSE(g->Check(Env(Sid(1), "session.accept", kB, 4)));
  EXPECT_FALSE(g->Check(Env(Sid(1), "sdp.offer", kB, 5)));

  ASSERT_FALSE(g->Register(Sid(2), kB));
  EXPECT_FALSE(g->Check(Env(Sid(2), "session.reject", kB, 1)));

  // An expired registration that has not been pruned still blocks its ID.
  ASSERT_FALSE(g->Register(Sid(3), kB));
  clock.Advance(hours(25));
  EXPECT_EQ(g->Len(), 3u);
  EXPECT_EQ(Text(g->Register(Sid(3), kB)), "replay guard: register: sid already used: kep: replay");
  EXPECT_EQ(g->LiveLen(), 0u);
  EXPECT_FALSE(g->Register(Sid(3), kB));
}

TEST_F(ReplayGuardTest, IdleExpiryAndPruning) {
  auto g = NewReplayGuard(&clock, 0, minutes(10), hours(1));
  ASSERT_FALSE(g->Check(Request(Sid(1))));
  clock.Advance(minutes(40));
  ASSERT_FALSE(g->Check(Request(Sid(2))));
  // Traffic keeps session 1 alive: its hour starts again.
  clock.Advance(minutes(10));
  ASSERT_FALSE(g->Check(Env(Sid(1), "sdp.offer", kA, 2)));

  // At 60 min the first prune is due (session 1's original expiry) but nothing has expired.
  clock.Advance(minutes(10));
  EXPECT_EQ(g->LiveLen(), 2u);
  // Session 2 has been idle exactly an hour at 100 min.
  clock.Advance(minutes(40));
  EXPECT_EQ(g->Len(), 2u);
  EXPECT_EQ(g->LiveLen(), 1u);
  EXPECT_EQ(Text(g->Check(Env(Sid(2), "sdp.offer", kA, 2))),
            "replay guard: sdp.offer for an unknown session: kep: replay");
  // Session 1, last seen at 50 min, expires at exactly 110 min.
  clock.Advance(minutes(10) - milliseconds(1));
  EXPECT_FALSE(g->Check(Env(Sid(1), "sdp.offer", kA, 3)));
  clock.Advance(hours(1));
  EXPECT_EQ(g->Len(), 1u);
  EXPECT_THAT(g->Check(Env(Sid(1), "sdp.offer", kA, 4)), testing::IsError(ErrReplay));
  EXPECT_EQ(g->Len(), 0u);
}

TEST_F(ReplayGuardTest, HugeRetentionAndIdleNeverExpireAtOnce) {
  // Expiry sums that wrapped would lie in the past and let the same request in again.
  clock.Advance(hours(1));
  auto g = NewReplayGuard(&clock, 0, base::Duration::max(), base::Duration::max());
  ASSERT_FALSE(g->Check(Request(Sid(1))));
  EXPECT_THAT(g->Check(Request(Sid(1))), testing::IsError(ErrReplay));
  ASSERT_FALSE(g->Register(Sid(2), kA));
  EXPECT_THAT(g->Register(Sid(2), kA), testing::IsError(ErrReplay));
  g->Close(Sid(1));
  EXPECT_THAT(g->Check(Request(Sid(1))), testing::IsError(ErrReplay));
  clock.Advance(hours(24 * 365));
  EXPECT_EQ(g->LiveLen(), 2u);
  EXPECT_THAT(g->Check(Request(Sid(1))), testing::IsError(ErrReplay));
}

TEST_F(ReplayGuardTest, WallClockStepDoesNotAgeSessions) {
  auto g = NewReplayGuard(&clock, 0, {}, hours(1));
  ASSERT_FALSE(g->Check(Request(Sid(1))));
  clock.SetWall(clock.Now() + hours(48));
  EXPECT_EQ(g->LiveLen(), 1u);
  // The replayed request is still refused: the window judges the new wall time, the memory
  // keeps the ID.
  EXPECT_THAT(g->Check(Request(Sid(1))), testing::IsError(ErrReplay));
  EXPECT_EQ(Text(g->Check(Request(Sid(1)))),
            "replay guard: session.request with a sid seen before: kep: replay");
}

TEST_F(ReplayGuardTest, FullGuardRefusesWithoutEvicting) {
  auto g = NewReplayGuard(&clock, 2, {}, hours(24));
  ASSERT_FALSE(g->Check(Request(Sid(1))));
  clock.Advance(hours(12));
  ASSERT_FALSE(g->Check(Request(Sid(2))));

  base::Error err = g->Check(Request(Sid(3)));
  EXPECT_EQ(Text(err), "replay guard: 2 sessions remembered: kep: busy");
  EXPECT_THAT(err, testing::IsError(ErrBusy));
  EXPECT_FALSE(base::Is(err, ErrReplay));
  EXPECT_EQ(ErrorCode(err), "busy");
  EXPECT_THAT(g->Register(Sid(4), kB), testing::IsError(ErrBusy));
  // Nothing was recorded or evicted: both live sessions go on, the refused ID is still new.
  EXPECT_EQ(g->Len(), 2u);
  EXPECT_FALSE(g->Check(Env(Sid(2), "sdp.offer", kA, 2)));
  EXPECT_THAT(g->Check(Env(Sid(3), "sdp.offer", kA, 2)), testing::IsError(ErrReplay));

  // Once session 1 has been idle 24 h, it makes room.
  clock.Advance(hours(12));
  EXPECT_EQ(g->Len(), 2u);
  EXPECT_FALSE(g->Check(Request(Sid(3))));
  EXPECT_EQ(g->Len(), 2u);
  EXPECT_EQ(Text(g->Check(Env(Sid(1), "sdp.offer", kA, 2))),
            "replay guard: sdp.offer for an unknown session: kep: replay");
  EXPECT_FALSE(g->Check(Env(Sid(2), "sdp.offer", kA, 3)));

  // A closed session keeps its place until its retention has passed.
  g->Close(Sid(2));
  EXPECT_THAT(g->Check(Request(Sid(5))), testing::IsError(ErrBusy));
  clock.Advance(minutes(10));
  EXPECT_FALSE(g->Check(Request(Sid(5))));
}

TEST_F(ReplayGuardTest, Defaults) {
  // Retention and idle below 10 minutes become 10 minutes.
  auto g = NewReplayGuard(&clock, 0, minutes(1), minutes(5));
  ASSERT_FALSE(g->Check(Request(Sid(1))));
  ASSERT_FALSE(g->Check(Request(Sid(2))));
  g->Close(Sid(2));
  clock.Advance(minutes(10) - milliseconds(1));
  EXPECT_EQ(g->LiveLen(), 2u);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(g->LiveLen(), 0u);

  // Idle defaults to 24 hours and is never below the retention.
  g = NewReplayGuard(&clock, 0, {}, {});
  ASSERT_FALSE(g->Check(Request(Sid(1))));
  clock.Advance(hours(24) - milliseconds(1));
  EXPECT_EQ(g->LiveLen(), 1u);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(g->LiveLen(), 0u);
  g = NewReplayGuard(&clock, 0, hours(3), hours(1));
  ASSERT_FALSE(g->Check(Request(Sid(1))));
  clock.Advance(hours(3) - milliseconds(1));
  EXPECT_EQ(g->LiveLen(), 1u);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(g->LiveLen(), 0u);

  // Capacity defaults to 4096.
  g = NewReplayGuard(&clock, -5, {}, {});
  for (uint32_t i = 0; i < 4096; ++i) ASSERT_FALSE(g->Register(Sid(i), kB)) << i;
  EXPECT_EQ(Text(g->Register(Sid(4096), kB)), "replay guard: 4096 sessions remembered: kep: busy");

  // No clock: the system clock.
  g = NewReplayGuard(nullptr, 0, {}, {});
  Envelope e = Request(Sid(1));
  e.TS = base::UnixMilli(base::SystemClock().Now());
  EXPECT_FALSE(g->Check(e));
}

TEST_F(ReplayGuardTest, ConcurrentCopiesAreAcceptedOnce) {
  auto g = NewReplayGuard(&clock, 0, {}, {});
  std::vector<Envelope> requests;
  for (uint32_t i = 0; i < 200; ++i) requests.push_back(Request(Sid(i)));
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (const Envelope& e : requests) {
        if (!g->Check(e)) accepted.fetch_add(1);
        (void)g->LiveLen();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), 200);
  EXPECT_EQ(g->Len(), 200u);
}

}  // namespace
}  // namespace kestrova::kep
