#include <gtest/gtest.h>

#include "agent/media/pipeline/pipeline_internal.h"

namespace kestrova::pipeline::internal {
namespace {

using base::milliseconds;
using base::Time;

const Time T0 = Time(base::seconds(1'700'000'000));

TEST(Metrics, StartsEmptyButForValuesSetAtStart) {
  metrics m;
  m.update([](Metrics& x) {
    x.TargetBitrate = 2'000'000;
    x.MaxFPSEffective = 30;
    x.Width = 1280;
    x.Height = 720;
    x.Scale = 0.5;
    x.Monitor = 1;
    x.Available = true;
  });
  Metrics s = m.snapshot(T0);
  EXPECT_EQ(s.TargetBitrate, 2'000'000);
  EXPECT_EQ(s.Width, 1280);
  EXPECT_TRUE(s.Available);
  EXPECT_EQ(s.FramesCaptured + s.FramesEncoded + s.FramesSkipped + s.IDRCount, 0u);
  EXPECT_EQ(s.EncodeP50, base::Duration{0});
  EXPECT_EQ(s.CSCP95, base::Duration{0});
  EXPECT_EQ(s.CaptureFPS, 0);
  EXPECT_EQ(s.ActualBitrate, 0);
}

TEST(Metrics, Percentiles) {
  metrics m;
  for (int i = 1; i <= 10; ++i)
    m.onEncoded(T0, milliseconds(11 - i), FrameKind::Captured, false, true);
  m.onCSC(milliseconds(7));
  Metrics s = m.snapshot(T0);
  EXPECT_EQ(s.EncodeP50, milliseconds(5));
  EXPECT_EQ(s.EncodeP95, milliseconds(10));
  EXPECT_EQ(s.CSCP50, milliseconds(7));
  EXPECT_EQ(s.CSCP95, milliseconds(7));

  // After 200 encodes only the last 128 (73..200 ms) count: the 64th and 122nd smallest.
  metrics many;
  for (int i = 1; i <= 200; ++i) {
    many.onEncoded(T0, milliseconds(i), FrameKind::Captured, false, true);
  }
  s = many.snapshot(T0);
  EXPECT_EQ(s.EncodeP50, milliseconds(136));
  EXPECT_EQ(s.EncodeP95, milliseconds(194));
  EXPECT_EQ(s.FramesEncoded, 200u);
}

TEST(Metrics, RatesOverTheLastSecond) {
  metrics m;
  for (int i = 0; i < 30; ++i) {
    const Time t = T0 + milliseconds(30 * i);
    m.onCaptured(t);
    m.onEncoded(t, milliseconds(2), FrameKind::Captured, i == 0, true);
    m.onDelivered(t, 1000);
  }
  const Time now = T0 + milliseconds(900);
  Metrics s = m.snapshot(now);
  EXPECT_EQ(s.ActualBitrate, 240'000);
  EXPECT_EQ(s.EncodeFPS, 30);
  EXPECT_EQ(s.CaptureFPS, 30);
  EXPECT_EQ(s.FramesCaptured, 30u);
  EXPECT_EQ(s.IDRCount, 1u);

  // Entries exactly one second old, and entries in the future, do not count.
  s = m.snapshot(T0 + milliseconds(1000));
  EXPECT_EQ(s.EncodeFPS, 29);
  s = m.snapshot(T0 + milliseconds(450));
  EXPECT_EQ(s.EncodeFPS, 16);

  s = m.snapshot(now + milliseconds(1000));
  EXPECT_EQ(s.ActualBitrate, 0);
  EXPECT_EQ(s.EncodeFPS, 0);
}

TEST(Metrics, RefusedRefineCountsAsSkipped) {
  metrics m;
  m.onEncoded(T0, milliseconds(3), FrameKind::Refine, false, false);
  m.update([](Metrics& x) { ++x.SinkErrors; });
  m.onEncoded(T0, milliseconds(3), FrameKind::Heartbeat, false, true);
  Metrics s = m.snapshot(T0);
  EXPECT_EQ(s.Refines, 1u);
  EXPECT_EQ(s.Heartbeats, 1u);
  EXPECT_EQ(s.SinkErrors, 1u);
  EXPECT_EQ(s.FramesSkipped, 1u);
  EXPECT_EQ(s.FramesEncoded, 1u);
}

}  // namespace
}  // namespace kestrova::pipeline::internal
