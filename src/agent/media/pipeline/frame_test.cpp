#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "agent/media/pipeline/pipeline.h"
#include "agent/media/pipeline/pipeline_internal.h"

namespace kestrova::pipeline::internal {
namespace {

using capture::Rect;

TEST(FrameKind, Text) {
  EXPECT_EQ(String(FrameKind::Captured), "captured");
  EXPECT_EQ(String(FrameKind::Heartbeat), "heartbeat");
  EXPECT_EQ(String(FrameKind::Refine), "refine");
  EXPECT_EQ(String(FrameKind::Keyframe), "keyframe");
  EXPECT_EQ(String(static_cast<FrameKind>(9)), "unknown");
}

TEST(Geometry, Table) {
  struct Case {
    int64_t w, h;
    double scale;
    double factor;
    int64_t cw, ch, pw, ph;
  };
  const std::vector<Case> cases = {
      {2560, 1440, 0.5, 0.5, 1280, 720, 1280, 720},
      {2560, 1440, 0.6, 0.5, 1280, 720, 1280, 720},
      {2560, 1440, 0.8, 0.75, 1920, 1080, 1920, 1080},
      {1920, 1080, 0.75, 0.75, 1440, 810, 1440, 810},
      {1366, 768, 0.75, 0.75, 1024, 576, 1024, 576},
      {1367, 769, 1, 1, 1366, 768, 1366, 768},
      {1920, 1080, 3, 1, 1920, 1080, 1920, 1080},
      {20, 20, 0.5, 1, 20, 20, 20, 20},
      {10, 40, 1, 1, 10, 40, 16, 40},
      {15, 10, 0.5, 1, 15, 10, 16, 16},
      {40, 30, 0.5, 1, 40, 30, 40, 30},
      {1, 1, 1, 1, 1, 1, 16, 16},
      {17, 33, 1, 1, 16, 32, 16, 32},
  };
  for (const Case& c : cases) {
    auto g = pictureGeometry(c.w, c.h, c.scale);
    ASSERT_TRUE(g) << c.w << "x" << c.h;
    EXPECT_EQ(g->factor, c.factor) << c.w << "x" << c.h << " at " << c.scale;
    EXPECT_EQ((std::vector<int64_t>{g->cw, g->ch, g->pw, g->ph}),
              (std::vector<int64_t>{c.cw, c.ch, c.pw, c.ph}))
        << c.w << "x" << c.h << " at " << c.scale;
  }
  EXPECT_EQ(pictureGeometry(16385, 10, 1).error().Text(),
            "pipeline: monitor 16385x10 outside 1..16384 pixels");
  EXPECT_EQ(pictureGeometry(0, 10, 1).error().Text(),
            "pipeline: monitor 0x10 outside 1..16384 pixels");
  EXPECT_EQ(supportedScale(std::nan("")), 1);
  EXPECT_EQ(supportedScale(0.1), 0.5);
  EXPECT_EQ(supportedScale(0.75), 0.75);
}

// A monitor picture filled with one grey level (B = G = R = v).
void Fill(capture::Frame& f, uint8_t v, Rect r = {0, 0, 1 << 20, 1 << 20}) {
  r = r.Intersect(f.Bounds());
  for (int y = r.min_y; y < r.max_y; ++y) {
    for (int x = r.min_x; x < r.max_x; ++x) {
      uint8_t* p = f.Pix.data() + y * f.Stride + 4 * x;
      p[0] = p[1] = p[2] = v;
      p[3] = 0xFF;
    }
  }
}

uint8_t Luma(const Frame* f, int64_t x, int64_t y) {
  return f->I420()->Y[static_cast<size_t>(y * f->I420()->StrideY + x)];
}

constexpr uint8_t kWhiteY = 235, kBlackY = 16;

// The capture path reduced to what these tests need: copy into the source, paint the captured
// frame with the registry's snapshot, convert.
struct Rig {
  std::unique_ptr<yuv::Converter> conv = yuv::NewConverter(1);
  std::shared_ptr<redact::Registry> reg = redact::NewRegistry();
  metrics m;
  preparer p{*conv, reg, m};

  Rig(int w, int h, double scale = 1) {
    p.active = redact::Monitor{0, 0, w, h};
    EXPECT_TRUE(p.st.prepare(w, h, scale));
  }
  Frame* Capture(capture::Frame& f, base::Time t) {
    EXPECT_FALSE(p.src.update(f));
    redact::Snapshot snap = reg->Snapshot();
    auto r = p.redactor.Apply(redact::Frame{f.W, f.H, f.Stride, f.Pix, f.Dirty}, *p.active, snap);
    EXPECT_TRUE(r);
    auto out = p.st.convert(t, *r, snap);
    EXPECT_TRUE(out) << out.error().Text();
    return out ? *out : nullptr;
  }
};

TEST(Stage, PrepareOnlyWhenSomethingChanged) {
  auto conv = yuv::NewConverter(1);
  stage st(*conv);
  EXPECT_EQ(st.size(), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(st.last(FrameKind::Heartbeat), nullptr);
  EXPECT_TRUE(*st.prepare(1920, 1080, 1));
  EXPECT_FALSE(*st.prepare(1920, 1080, 1));
  EXPECT_FALSE(*st.prepare(1920, 1080, 1.5));  // quantised to the same scale
  EXPECT_TRUE(*st.prepare(1920, 1080, 0.75));
  EXPECT_EQ(st.size(), (std::pair<int64_t, int64_t>{1440, 810}));
  // Another monitor of the same picture size: prepared again, but no size change.
  EXPECT_FALSE(*st.prepare(1921, 1081, 0.75));
  EXPECT_TRUE(st.full());
  // A refused monitor leaves the stage as it was.
  EXPECT_FALSE(st.prepare(0, 10, 1));
  EXPECT_EQ(st.size(), (std::pair<int64_t, int64_t>{1440, 810}));
}

TEST(Stage, DrawsOnlyWhatChangedAndRefusesOtherSizes) {
  Rig rig(64, 64, 0.5);
  capture::Frame f(64, 64, 8);
  Fill(f, 0xFF);
  Frame* out = rig.Capture(f, base::Time(base::seconds(5)));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Width(), 32);
  EXPECT_EQ(out->Seq(), 1u);
  EXPECT_EQ(out->Kind(), FrameKind::Captured);
  EXPECT_EQ(Luma(out, 20, 20), kWhiteY);

  // Only the dirty corner is scaled and converted again.
  Fill(f, 0x00);
  f.AddDirty(Rect{0, 0, 16, 16});
  out = rig.Capture(f, base::Time(base::seconds(6)));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Luma(out, 2, 2), kBlackY);
  EXPECT_EQ(Luma(out, 20, 20), kWhiteY);
  EXPECT_EQ(out->Seq(), 2u);
  EXPECT_EQ(out->CapturedAt(), base::Time(base::seconds(6)));

  // After invalidate the whole picture is converted, dirty list or not.
  rig.p.st.invalidate();
  out = rig.Capture(f, base::Time(base::seconds(7)));
  EXPECT_EQ(Luma(out, 20, 20), kBlackY);
  EXPECT_FALSE(rig.p.st.full());

  // A picture of another size is refused and leaves nothing to re-send.
  capture::Frame other(32, 32, 8);
  ASSERT_FALSE(rig.p.src.update(other));
  auto r = rig.p.redactor.Apply(redact::Frame{32, 32, other.Stride, other.Pix, {}},
                                redact::Monitor{0, 0, 32, 32}, rig.reg->Snapshot());
  ASSERT_TRUE(r);
  auto bad = rig.p.st.convert(base::Time(), *r, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "pipeline: redacted frame 32x32 does not match the prepared source 64x64");
  EXPECT_EQ(rig.p.st.last(FrameKind::Heartbeat), nullptr);
  EXPECT_TRUE(rig.p.st.full());
}

TEST(Stage, PadsNarrowMonitorsWithBlack) {
  Rig rig(10, 40);
  EXPECT_EQ(rig.p.st.size(), (std::pair<int64_t, int64_t>{16, 40}));
  EXPECT_EQ(rig.p.st.content(), (std::pair<int64_t, int64_t>{10, 40}));
  capture::Frame f(10, 40, 8);
  Fill(f, 0xFF);
  Frame* out = rig.Capture(f, base::Time());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Luma(out, 9, 39), kWhiteY);
  EXPECT_EQ(Luma(out, 10, 0), kBlackY);
  EXPECT_EQ(Luma(out, 15, 39), kBlackY);
}

TEST(Source, RefusesFramesThatDoNotFitAndCopiesDirtyAreas) {
  source src;
  capture::Frame f(20, 10, 8);
  f.Stride = 4 * 20 - 4;
  EXPECT_EQ(src.update(f).Text(),
            "pipeline: captured frame 20x10 stride 76 does not fit its buffer");
  EXPECT_FALSE(src.have());
  f.Stride = 80;
  f.Pix = f.Pix.first(f.Pix.size() - 1);
  EXPECT_FALSE(src.update(f).IsNull());
  capture::Frame g(20, 10, 8);
  EXPECT_FALSE(src.scratch());
  Fill(g, 0x10);
  ASSERT_FALSE(src.update(g));
  EXPECT_EQ(src.pix().Pix[0], 0x10);

  // Only dirty areas (clipped) are copied once the copy is current.
  Fill(g, 0x20);
  g.AddDirty(Rect{18, 8, 30, 30});
  ASSERT_FALSE(src.update(g));
  auto at = [&](int x, int y) { return src.pix().Pix[static_cast<size_t>(y * 80 + 4 * x)]; };
  EXPECT_EQ(at(19, 9), 0x20);
  EXPECT_EQ(at(17, 9), 0x10);
  EXPECT_EQ(at(0, 0), 0x10);
  // No dirty rectangles: everything is new.
  g.Dirty.clear();
  ASSERT_FALSE(src.update(g));
  EXPECT_EQ(at(0, 0), 0x20);

  // The scratch copy is painted, never the source.
  auto s = src.scratch();
  ASSERT_TRUE(s);
  s->Pix[0] = 0x99;
  EXPECT_EQ(at(0, 0), 0x20);
  EXPECT_TRUE(s->Dirty.empty());
}

// A protected window of a 64 × 48 monitor; the redactor paints it grown to (8, 8)-(48, 40).
constexpr Rect kWindow{16, 16, 40, 32};
constexpr int kInsideX = 10, kInsideY = 10;  // inside the grown rectangle, away from the lock

TEST(Resend, StaticScreenCarriesTheNewRedaction) {
  Rig rig(64, 48);
  capture::Frame f(64, 48, 8);
  Fill(f, 0xFF);
  Frame* out = rig.Capture(f, base::Time(base::seconds(1)));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Luma(out, kInsideX, kInsideY), kWhiteY);
  const uint64_t captured = out->Picture();
  EXPECT_NE(captured, 0u);

  // Unchanged registry: the picture as it is.
  out = rig.p.resend(FrameKind::Heartbeat);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->Kind(), FrameKind::Heartbeat);
  EXPECT_EQ(out->Picture(), captured) << "an unchanged re-send names the same picture";

  // A window becomes protected while the screen stands still.
  ASSERT_FALSE(rig.reg->Set("consent", kWindow, redact::kSourceConsent));
  out = rig.p.resend(FrameKind::Heartbeat);
  ASSERT_NE(out, nullptr);
  EXPECT_NE(Luma(out, kInsideX, kInsideY), kWhiteY);
  EXPECT_EQ(Luma(out, 60, 44), kWhiteY);
  EXPECT_EQ(out->RedactVersion(), rig.reg->Snapshot().Version());
  EXPECT_EQ(out->RedactedRects(), 1);
  EXPECT_EQ(out->Seq(), 1u);
  EXPECT_EQ(out->CapturedAt(), base::Time(base::seconds(1)));
  EXPECT_EQ(out->Kind(), FrameKind::Heartbeat);
  // An encoder shows a picture it already coded again without coding it: the repainted one
  // must never pass for it.
  const uint64_t repainted = out->Picture();
  EXPECT_NE(repainted, captured);
  EXPECT_NE(rig.Capture(f, base::Time(base::seconds(2)))->Picture(), repainted);
  // The source copy itself stays unpainted.
  EXPECT_EQ(rig.p.src.pix().Pix[static_cast<size_t>(kInsideY * 64 * 4 + kInsideX * 4)], 0xFF);
}

// The protected window is on screen when captured, then leaves the registry (it closed) before
// the next capture. Its pixels are still in the source copy, so a re-send must keep them
// painted; only a fresh capture may uncover the area.
TEST(Resend, RemovedWindowStaysPaintedUntilTheNextCapture) {
  Rig rig(64, 48);
  ASSERT_FALSE(rig.reg->Set("consent", kWindow, redact::kSourceConsent));
  capture::Frame f(64, 48, 8);
  Fill(f, 0xFF);  // the window's secret content
  Frame* out = rig.Capture(f, base::Time(base::seconds(1)));
  ASSERT_NE(out, nullptr);
  const uint8_t painted = Luma(out, kInsideX, kInsideY);
  ASSERT_NE(painted, kWhiteY);

  ASSERT_TRUE(rig.reg->Remove("consent"));
  out = rig.p.resend(FrameKind::Keyframe);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Luma(out, kInsideX, kInsideY), painted);
  EXPECT_EQ(out->RedactVersion(), rig.reg->Snapshot().Version());

  // Another registry change before any capture: the old window still stays covered.
  ASSERT_FALSE(rig.reg->Set("panel", Rect{48, 0, 64, 8}, redact::kSourcePanel));
  out = rig.p.resend(FrameKind::Heartbeat);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Luma(out, kInsideX, kInsideY), painted);
  EXPECT_NE(Luma(out, 60, 2), kWhiteY);
  // And an unchanged registry afterwards re-sends without repainting.
  EXPECT_EQ(rig.p.resend(FrameKind::Heartbeat), out);
  EXPECT_EQ(Luma(out, kInsideX, kInsideY), painted);

  // A fresh capture shows the screen as it now is.
  Fill(f, 0x80);
  out = rig.Capture(f, base::Time(base::seconds(2)));
  ASSERT_NE(out, nullptr);
  EXPECT_NE(Luma(out, kInsideX, kInsideY), painted);
  EXPECT_NE(Luma(out, kInsideX, kInsideY), kWhiteY);
  EXPECT_EQ(Luma(out, kInsideX, kInsideY), Luma(out, 4, 44));
}

TEST(Resend, FailedRepaintSendsNothingUntilTheNextCapture) {
  Rig rig(64, 48);
  capture::Frame f(64, 48, 8);
  Fill(f, 0xFF);
  ASSERT_NE(rig.Capture(f, base::Time()), nullptr);
  // A restart keeps the stage's picture but drops the source copy.
  rig.p.src.invalidate();
  EXPECT_NE(rig.p.resend(FrameKind::Heartbeat), nullptr);  // nothing to repaint yet
  ASSERT_FALSE(rig.reg->Set("consent", kWindow, redact::kSourceConsent));
  EXPECT_EQ(rig.p.resend(FrameKind::Heartbeat), nullptr);
  EXPECT_EQ(rig.m.snapshot(base::Time()).FramesSkipped, 1u);
  EXPECT_FALSE(rig.p.st.have());
  EXPECT_TRUE(rig.p.st.full());
  EXPECT_EQ(rig.p.resend(FrameKind::Keyframe), nullptr);

  // Without an active monitor a repaint is refused the same way.
  Rig lone(64, 48);
  ASSERT_NE(lone.Capture(f, base::Time()), nullptr);
  lone.p.active.reset();
  EXPECT_EQ(lone.p.repaint(lone.reg->Snapshot()).Text(), "pipeline: no active monitor to repaint");
}

}  // namespace
}  // namespace kestrova::pipeline::internal
