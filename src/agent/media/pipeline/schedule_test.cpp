#include <gtest/gtest.h>

#include "agent/media/pipeline/pipeline_internal.h"

namespace kestrova::pipeline::internal {
namespace {

using base::milliseconds;
using base::nanoseconds;
using base::Time;

const Time kScheduleT0 = Time(base::seconds(1'700'000'000));

TEST(IDRLimiter, MergesRequestsAndKeepsTheInterval) {
  idrLimiter l(milliseconds(500));
  EXPECT_FALSE(l.readyAt());
  EXPECT_FALSE(l.ready(kScheduleT0));
  // The first key frame of a run goes out at once.
  l.request();
  EXPECT_TRUE(l.ready(kScheduleT0));
  l.sent(kScheduleT0);
  EXPECT_FALSE(l.readyAt());

  // Ten requests within 100 ms: one key frame, 500 ms after the previous.
  for (int i = 0; i < 10; ++i) {
    l.request();
    const Time now = kScheduleT0 + milliseconds(10 * i);
    EXPECT_FALSE(l.ready(now));
  }
  EXPECT_EQ(*l.readyAt(), kScheduleT0 + milliseconds(500));
  EXPECT_FALSE(l.ready(kScheduleT0 + milliseconds(499)));
  EXPECT_TRUE(l.ready(kScheduleT0 + milliseconds(500)));
  l.sent(kScheduleT0 + milliseconds(500));
  EXPECT_FALSE(l.ready(kScheduleT0 + milliseconds(2000)));
}

TEST(IDRLimiter, DebtAfterAFailure) {
  // A failed key frame re-send counts as produced: retried a full interval later.
  idrLimiter a(milliseconds(500));
  a.sent(kScheduleT0);
  keyframeDebt(a, FrameKind::Keyframe, kScheduleT0 + milliseconds(600));
  EXPECT_EQ(*a.readyAt(), kScheduleT0 + milliseconds(1100));

  // A failed key frame of a new capture: from 1 ms later, the last produced one still governing.
  idrLimiter b(milliseconds(500));
  b.sent(kScheduleT0);
  keyframeDebt(b, FrameKind::Captured, kScheduleT0 + milliseconds(100));
  EXPECT_EQ(*b.readyAt(), kScheduleT0 + milliseconds(500));
  keyframeDebt(b, FrameKind::Captured, kScheduleT0 + milliseconds(700));
  EXPECT_EQ(*b.readyAt(), kScheduleT0 + milliseconds(701));

  // Before any key frame was produced only the 1 ms counts.
  idrLimiter c(milliseconds(500));
  keyframeDebt(c, FrameKind::Heartbeat, kScheduleT0);
  EXPECT_EQ(*c.readyAt(), kScheduleT0 + milliseconds(1));
}

TEST(IdleSchedule, RefinesThenHeartbeats) {
  const nanoseconds frame(33'333'333);  // 1 s / 30
  idleSchedule s(milliseconds(1000), milliseconds(300), 2);
  EXPECT_FALSE(s.next(true, frame).ok);

  s.resent(kScheduleT0);
  s.changed(kScheduleT0);
  auto d = s.next(true, frame);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.kind, FrameKind::Refine);
  EXPECT_EQ(d.t, kScheduleT0 + milliseconds(300));

  // The second refine is due one frame interval after the first was actually sent.
  const Time r1 = kScheduleT0 + milliseconds(305);
  s.resent(r1);
  s.refinedAt(r1);
  d = s.next(true, frame);
  EXPECT_EQ(d.kind, FrameKind::Refine);
  EXPECT_EQ(d.t, r1 + frame);

  const Time r2 = r1 + frame;
  s.resent(r2);
  s.refinedAt(r2);
  d = s.next(true, frame);
  EXPECT_EQ(d.kind, FrameKind::Heartbeat);
  EXPECT_EQ(d.t, r2 + milliseconds(1000));
  s.resent(d.t);
  EXPECT_EQ(s.next(true, frame).t, r2 + milliseconds(2000));

  // A new change starts the refines again; without QP hints there are none.
  s.resent(kScheduleT0 + milliseconds(5000));
  s.changed(kScheduleT0 + milliseconds(5000));
  EXPECT_EQ(s.next(true, frame).kind, FrameKind::Refine);
  d = s.next(false, frame);
  EXPECT_EQ(d.kind, FrameKind::Heartbeat);
  EXPECT_EQ(d.t, kScheduleT0 + milliseconds(6000));
  s.setRefineFrames(0);
  EXPECT_EQ(s.next(true, frame).kind, FrameKind::Heartbeat);

  s.reset();
  EXPECT_FALSE(s.next(true, frame).ok);
}

TEST(IdleSchedule, RefineLaterThanTheHeartbeatWaits) {
  idleSchedule s(milliseconds(200), milliseconds(300), 4);
  s.resent(kScheduleT0);
  s.changed(kScheduleT0);
  auto d = s.next(true, milliseconds(33));
  EXPECT_EQ(d.kind, FrameKind::Heartbeat);
  EXPECT_EQ(d.t, kScheduleT0 + milliseconds(200));
  // Exactly at the heartbeat time the refine wins.
  idleSchedule e(milliseconds(300), milliseconds(300), 4);
  e.resent(kScheduleT0);
  e.changed(kScheduleT0);
  EXPECT_EQ(e.next(true, milliseconds(33)).kind, FrameKind::Refine);
}

TEST(Backoff, DoublesToTheCeilingAndImmediateOncePerReset) {
  backoff b(milliseconds(100), milliseconds(2000));
  EXPECT_TRUE(b.immediate());
  EXPECT_FALSE(b.immediate());
  std::vector<int64_t> got;
  for (int i = 0; i < 7; ++i)
    got.push_back(std::chrono::duration_cast<milliseconds>(b.next()).count());
  EXPECT_EQ(got, (std::vector<int64_t>{100, 200, 400, 800, 1600, 2000, 2000}));
  EXPECT_FALSE(b.immediate());
  b.reset();
  EXPECT_EQ(b.next(), milliseconds(100));
  EXPECT_FALSE(b.immediate());  // next was called since the reset
  b.reset();
  EXPECT_TRUE(b.immediate());
}

TEST(SampleDuration, MediaClockNeverGoesBackwards) {
  // The first sample of a run at 30 fps.
  auto [d0, p0] = sampleDuration(std::nullopt, kScheduleT0, nanoseconds(1'000'000'000 / 30));
  EXPECT_EQ(d0, nanoseconds(33'333'333));
  EXPECT_EQ(p0, kScheduleT0);
  // A tiny frame interval still gives the minimum.
  EXPECT_EQ(sampleDuration(std::nullopt, kScheduleT0, nanoseconds(5)).first, nanoseconds(11'112));

  // Two samples 5 µs apart: the second gets the minimum and the clock runs 6,112 ns ahead.
  auto [d1, p1] = sampleDuration(p0, kScheduleT0 + nanoseconds(5'000), nanoseconds(33'333'333));
  EXPECT_EQ(d1, nanoseconds(11'112));
  EXPECT_EQ(p1 - (kScheduleT0 + nanoseconds(5'000)), nanoseconds(6'112));
  // The next gap is measured from the media clock's own position.
  auto [d2, p2] = sampleDuration(p1, kScheduleT0 + nanoseconds(40'000), nanoseconds(33'333'333));
  EXPECT_EQ(d2, nanoseconds(40'000 - 11'112));
  EXPECT_EQ(p2, kScheduleT0 + nanoseconds(40'000));
  // A clock that stepped back still moves on.
  auto [d3, p3] = sampleDuration(p2, kScheduleT0, nanoseconds(33'333'333));
  EXPECT_EQ(d3, nanoseconds(11'112));
  EXPECT_EQ(p3, p2 + nanoseconds(11'112));
}

}  // namespace
}  // namespace kestrova::pipeline::internal
