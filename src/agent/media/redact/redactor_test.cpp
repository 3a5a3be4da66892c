#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/media/redact/redact.h"
#include "testing/error_matchers.h"

namespace kestrova::redact {
namespace {

using capture::Rect;

// A frame filled with a background colour that neither redaction colour uses.
struct Pic {
  int64_t w, h, stride;
  std::vector<uint8_t> buf;
  Pic(int64_t w_, int64_t h_) : w(w_), h(h_), stride(4 * w_ + 8), buf(stride * h_) { Reset(); }
  void Reset() {
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(0x50 + i % 4);
  }
  Frame F(std::span<const Rect> dirty = {}) { return Frame{w, h, stride, buf, dirty}; }
  const uint8_t* px(int64_t x, int64_t y) const { return buf.data() + y * stride + 4 * x; }
  bool Is(int64_t x, int64_t y, const uint8_t c[4]) const {
    return std::memcmp(px(x, y), c, 4) == 0;
  }
  bool Painted(int64_t x, int64_t y) const { return Is(x, y, kFillBGRA) || Is(x, y, kGlyphBGRA); }
  bool Untouched(int64_t x, int64_t y) const {
    const uint8_t bg[4] = {0x50, 0x51, 0x52, 0x53};
    return Is(x, y, bg);
  }
  // The bounding box of the pixels of colour c.
  Rect Box(const uint8_t c[4]) const {
    Rect box;
    for (int64_t y = 0; y < h; ++y) {
      for (int64_t x = 0; x < w; ++x) {
        if (Is(x, y, c)) box = box.Union(Rect{int(x), int(y), int(x) + 1, int(y) + 1});
      }
    }
    return box;
  }
};

Snapshot One(const std::string& id, Rect r) {
  auto reg = NewRegistry();
  EXPECT_FALSE(reg->Set(id, r, kSourceConsent));
  return reg->Snapshot();
}

TEST(Redactor, SmallWindowGrowsByEightWithoutGlyph) {
  Pic pic(300, 200);
  Redactor red;
  auto res = red.Apply(pic.F(), Monitor{0, 0, 300, 200}, One("c", Rect{100, 100, 110, 110}));
  ASSERT_OK(res);
  EXPECT_EQ(res->Rects(), 1);
  // The 26 × 26 square (92, 92)–(118, 118), all fill: a 13-pixel glyph is too small to draw.
  EXPECT_EQ(pic.Box(kFillBGRA), (Rect{92, 92, 118, 118}));
  EXPECT_TRUE(pic.Box(kGlyphBGRA).Empty());
  for (int64_t y = 92; y < 118; ++y) {
    for (int64_t x = 92; x < 118; ++x) ASSERT_TRUE(pic.Is(x, y, kFillBGRA)) << x << "," << y;
  }
  EXPECT_TRUE(pic.Untouched(91, 100));
  EXPECT_TRUE(pic.Untouched(118, 100));
  EXPECT_TRUE(pic.Untouched(100, 91));
  EXPECT_TRUE(pic.Untouched(100, 118));
  EXPECT_EQ(res->Width(), 300);
  EXPECT_EQ(res->Height(), 200);
  EXPECT_EQ(res->Stride(), pic.stride);
  EXPECT_EQ(res->Pix().data(), pic.buf.data());
}

TEST(Redactor, GlyphSizeAndPlacement) {
  struct Case {
    Rect window;  // before growing
    Rect square;  // where the glyph may be drawn
  };
  const Case cases[] = {
      // 200 × 100 after growing: a 50 × 50 padlock centred in it.
      {{58, 58, 242, 142}, {50 + 75, 50 + 25, 50 + 125, 50 + 75}},
      // 1000 × 800: clamped to 96 × 96.
      {{8, 8, 992, 792}, {452, 352, 548, 448}},
      // 32 × 40: s = 16, the smallest glyph drawn.
      {{18, 18, 34, 42}, {10 + 8, 10 + 12, 10 + 24, 10 + 28}},
  };
  for (const Case& c : cases) {
    Pic pic(1000, 800);
    Redactor red;
    ASSERT_TRUE(red.Apply(pic.F(), Monitor{0, 0, 1000, 800}, One("c", c.window)).has_value());
    const Rect glyph = pic.Box(kGlyphBGRA);
    ASSERT_FALSE(glyph.Empty());
    EXPECT_TRUE(glyph.In(c.square))
        << glyph.min_x << "," << glyph.min_y << " " << glyph.max_x << "," << glyph.max_y;
    // The body spans 70 % of the square's width and reaches close to its bottom.
    EXPECT_GE(glyph.Width(), c.square.Width() * 68 / 100);
    EXPECT_GE(glyph.max_y, c.square.max_y - c.square.Height() / 10);
    // The keyhole's centre keeps the fill colour.
    const int64_t s = c.square.Width();
    EXPECT_TRUE(pic.Is(c.square.min_x + s / 2, c.square.min_y + s * 64 / 100, kFillBGRA));
  }
  // 30 × 50 after growing: s = 15, no glyph.
  Pic pic(200, 200);
  Redactor red;
  ASSERT_TRUE(
      red.Apply(pic.F(), Monitor{0, 0, 200, 200}, One("c", Rect{18, 18, 32, 52})).has_value());
  EXPECT_TRUE(pic.Box(kGlyphBGRA).Empty());
  EXPECT_EQ(pic.Box(kFillBGRA), (Rect{10, 10, 40, 60}));
}

TEST(Redactor, PadlockShape) {
  struct Point {
    int64_t u, v;
    bool in;
  };
  const Point points[] = {
      {500, 110, true},  {500, 109, false},  // top of the shackle ring (radius 270)
      {500, 210, true},  {500, 211, false},  // inner edge (radius 170)
      {500, 380, false},                     // centre of the ring
      {230, 380, true},  {229, 380, false}, {330, 380, true},  {331, 380, false},
      {230, 449, true},  {229, 449, false}, {330, 449, true},  {331, 449, false},  // legs
      {500, 449, false},  // between the legs
      {150, 450, true},  {149, 450, false}, {849, 949, true},  {850, 700, false},
      {500, 950, false},                                       // body edges
      {500, 640, false}, {570, 640, false}, {571, 640, true},  // keyhole disc, edge included
      {530, 800, false}, {531, 800, true},  {500, 819, false}, {500, 820, true},  // slot
  };
  for (const Point& p : points) {
    EXPECT_EQ(internal::inLock(p.u, p.v), p.in) << p.u << "," << p.v;
  }
}

TEST(Redactor, MonitorOffsetAndOutsideRectangles) {
  Pic pic(400, 400);
  Redactor red;
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->Set("panel", Rect{1900, 100, 2100, 300}, kSourcePanel));
  ASSERT_FALSE(reg->Set("elsewhere", Rect{0, 0, 100, 100}, kSourceConsent));  // other monitor
  auto res = red.Apply(pic.F(), Monitor{1920, 0, 400, 400}, reg->Snapshot());
  ASSERT_OK(res);
  EXPECT_EQ(res->Rects(), 1);
  EXPECT_EQ(res->Version(), 2u);
  // (1900, 100)–(2100, 300) grown and made local: (0, 92)–(188, 308).
  EXPECT_EQ(pic.Box(kFillBGRA), (Rect{0, 92, 188, 308}));
  for (int64_t y = 92; y < 308; ++y) {
    for (int64_t x = 0; x < 188; ++x) ASSERT_TRUE(pic.Painted(x, y)) << x << "," << y;
  }

  Pic other(400, 400);
  Redactor red2;
  ASSERT_TRUE(reg->Remove("panel"));
  res = red2.Apply(other.F(), Monitor{1920, 0, 400, 400}, reg->Snapshot());
  ASSERT_OK(res);
  EXPECT_EQ(res->Rects(), 0);
  EXPECT_TRUE(other.Box(kFillBGRA).Empty());
}

TEST(Redactor, DirtyListGrowsWithAppearedAndDisappeared) {
  auto reg = NewRegistry();
  Pic pic(800, 600);
  Redactor red;
  const Monitor mon{0, 0, 800, 600};
  ASSERT_FALSE(reg->Set("panel", Rect{100, 100, 200, 150}, kSourcePanel));

  // An empty dirty list stays empty even though the panel just appeared.
  auto res = red.Apply(pic.F(), mon, reg->Snapshot());
  ASSERT_OK(res);
  EXPECT_TRUE(res->Dirty().empty());

  // Same state again: nothing appeared or disappeared; the frame is painted all the same.
  pic.Reset();
  const Rect d[] = {{0, 0, 10, 10}};
  res = red.Apply(pic.F(d), mon, reg->Snapshot());
  ASSERT_OK(res);
  EXPECT_EQ(std::vector<Rect>(res->Dirty().begin(), res->Dirty().end()), (std::vector<Rect>{d[0]}));
  EXPECT_TRUE(pic.Painted(150, 120));

  // The panel moved: the frame's rectangle, then the new place, then the old one.
  ASSERT_FALSE(reg->Set("panel", Rect{300, 300, 400, 350}, kSourcePanel));
  pic.Reset();
  res = red.Apply(pic.F(d), mon, reg->Snapshot());
  ASSERT_OK(res);
  EXPECT_EQ(std::vector<Rect>(res->Dirty().begin(), res->Dirty().end()),
            (std::vector<Rect>{d[0], Rect{292, 292, 408, 358}, Rect{92, 92, 208, 158}}));
  EXPECT_TRUE(pic.Untouched(150, 120));
  EXPECT_TRUE(pic.Painted(350, 320));

  // A new state with unchanged rectangles (another entry off screen) adds nothing.
  ASSERT_FALSE(reg->Set("far", Rect{5000, 5000, 5100, 5100}, kSourceConsent));
  res = red.Apply(pic.F(d), mon, reg->Snapshot());
  ASSERT_OK(res);
  EXPECT_EQ(res->Dirty().size(), 1u);

  // Another monitor: everything on it appeared, nothing disappeared.
  Pic second(800, 600);
  ASSERT_FALSE(reg->Set("right", Rect{900, 100, 1000, 200}, kSourceConsent));
  res = red.Apply(second.F(d), Monitor{800, 0, 800, 600}, reg->Snapshot());
  ASSERT_OK(res);
  EXPECT_EQ(std::vector<Rect>(res->Dirty().begin(), res->Dirty().end()),
            (std::vector<Rect>{d[0], Rect{92, 92, 208, 208}}));
}

TEST(Redactor, UnionSnapshotsAreRecomputedEveryFrame) {
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->Set("panel", Rect{100, 100, 200, 150}, kSourcePanel));
  Snapshot before = reg->Snapshot();
  ASSERT_FALSE(reg->Set("panel", Rect{300, 100, 400, 150}, kSourcePanel));
  Snapshot after = reg->Snapshot();

  Pic pic(800, 600);
  Redactor red;
  const Monitor mon{0, 0, 800, 600};
  auto res = red.Apply(pic.F(), mon, Union(before, after));
  ASSERT_OK(res);
  EXPECT_EQ(res->Version(), 0u);
  EXPECT_EQ(res->Rects(), 2);  // both the old and the new place are painted
  EXPECT_TRUE(pic.Painted(150, 120));
  EXPECT_TRUE(pic.Painted(350, 120));

  pic.Reset();
  const Rect d[] = {{0, 0, 1, 1}};
  res = red.Apply(pic.F(d), mon, after);
  ASSERT_OK(res);
  EXPECT_EQ(res->Version(), 2u);
  EXPECT_EQ(res->Rects(), 1);
  EXPECT_EQ(std::vector<Rect>(res->Dirty().begin(), res->Dirty().end()),
            (std::vector<Rect>{d[0], Rect{92, 92, 208, 158}}));  // the old place disappeared
}

TEST(Redactor, RefusesBadInputAndKeepsItsCache) {
  std::vector<uint8_t> buf(4096);
  auto frame = [&](int64_t w, int64_t h, int64_t stride, size_t len) {
    return Frame{w, h, stride, std::span<uint8_t>(buf.data(), len), {}};
  };
  struct Case {
    Frame f;
    Monitor m;
    std::string want;
    base::Error sentinel;
  };
  const int64_t big = int64_t{1} << 61;
  const Case cases[] = {
      {frame(0, 10, 0, 0), {0, 0, 0, 10}, "redact: invalid frame: size 0x10", ErrInvalidFrame},
      {frame(10, -2, 40, 0), {0, 0, 10, 1}, "redact: invalid frame: size 10x-2", ErrInvalidFrame},
      {frame(big, 1, 0, 0),
       {0, 0, big, 1},
       "redact: invalid frame: width 2305843009213693952 overflows row size",
       ErrInvalidFrame},
      {frame(10, 10, 39, 4096),
       {0, 0, 10, 10},
       "redact: invalid frame: stride 39 smaller than row 40",
       ErrInvalidFrame},
      {frame(10, 1 << 30, int64_t{1} << 34, 4096),
       {0, 0, 10, 1 << 30},
       "redact: invalid frame: size 10x1073741824 stride 17179869184 overflows buffer size",
       ErrInvalidFrame},
      {frame(10, 10, 40, 399),
       {0, 0, 10, 10},
       "redact: invalid frame: buffer 399 bytes, need 400",
       ErrInvalidFrame},
      {frame(10, 10, 40, 400),
       {0, 0, 0, 10},
       "redact: invalid monitor: size 0x10",
       ErrInvalidMonitor},
      {frame(10, 10, 40, 400),
       {INT64_MAX - 9, 0, 10, 10},
       "redact: invalid monitor: position 9223372036854775798,0 overflows",
       ErrInvalidMonitor},
      {frame(10, 10, 40, 400),
       {0, INT64_MAX - 5, 10, 10},
       "redact: invalid monitor: position 0,9223372036854775802 overflows",
       ErrInvalidMonitor},
      {frame(10, 10, 40, 400),
       {0, 0, 10, 12},
       "redact: frame size differs from monitor size: frame 10x10, monitor 10x12",
       ErrFrameSizeDiffers},
  };
  Pic pic(100, 100);
  Redactor red;
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->Set("c", Rect{10, 10, 30, 30}, kSourceConsent));
  const Monitor mon{0, 0, 100, 100};
  ASSERT_TRUE(red.Apply(pic.F(), mon, reg->Snapshot()).has_value());
  for (const Case& c : cases) {
    auto res = red.Apply(c.f, c.m, reg->Snapshot());
    ASSERT_FALSE(res.has_value()) << c.want;
    EXPECT_EQ(res.error().Text(), c.want);
    EXPECT_THAT(res, testing::IsError(c.sentinel)) << c.want;
  }
  for (uint8_t b : buf) ASSERT_EQ(b, 0);  // nothing painted
  // The cache survived: the same state on the same monitor reports no change.
  const Rect d[] = {{0, 0, 1, 1}};
  auto res = red.Apply(pic.F(d), mon, reg->Snapshot());
  ASSERT_OK(res);
  EXPECT_EQ(res->Dirty().size(), 1u);

  // The classic mismatch: a full-HD frame on a smaller monitor.
  std::vector<uint8_t> hd(4 * 1920 * 1080);
  res = red.Apply(Frame{1920, 1080, 4 * 1920, hd, {}}, Monitor{0, 0, 1280, 1024}, reg->Snapshot());
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().Text(),
            "redact: frame size differs from monitor size: frame 1920x1080, monitor 1280x1024");
}

TEST(Redactor, RectanglesAtTheLimits) {
  // Growing saturates instead of overflowing; a window covering everything paints the whole
  // frame, and one at the edge of the coordinate range still lands where it should.
  auto reg = NewRegistry();
  ASSERT_FALSE(reg->Set("all", Rect{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, kSourcePanel));
  Pic pic(64, 48);
  Redactor red;
  auto res = red.Apply(pic.F(), Monitor{-32, -24, 64, 48}, reg->Snapshot());
  ASSERT_OK(res);
  EXPECT_EQ(res->Rects(), 1);
  for (int64_t y = 0; y < 48; ++y) {
    for (int64_t x = 0; x < 64; ++x) ASSERT_TRUE(pic.Painted(x, y));
  }
  Pic far(32, 32);
  Redactor red2;
  res = red2.Apply(far.F(), Monitor{INT64_MAX - 32, INT64_MIN, 32, 32}, reg->Snapshot());
  ASSERT_OK(res);
  EXPECT_EQ(res->Rects(), 0);  // the window's pixels are nowhere near
}

}  // namespace
}  // namespace kestrova::redact
