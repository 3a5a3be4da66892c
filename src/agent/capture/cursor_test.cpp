#include "agent/capture/cursor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/capture/compositor.h"
#include "agent/capture/frame.h"

namespace kestrova::capture {
namespace {

using Rects = std::vector<Rect>;
using BGR = std::array<uint8_t, 3>;

TEST(CursorShapeTest, Validate) {
  auto shape = [](int w, int h, size_t pix, size_t invert) {
    CursorShape s;
    s.W = w;
    s.H = h;
    s.Pix.assign(pix, 0);
    s.Invert.assign(invert, 0);
    return s;
  };
  struct Case {
    CursorShape s;
    std::string want;
  };
  const Case cases[] = {
      {shape(2, 2, 16, 0), ""},
      {shape(2, 2, 16, 4), ""},
      {shape(1024, 1, 4096, 0), ""},
      {shape(0, 16, 0, 0), "capture: cursor shape size 0x16 out of range"},
      {shape(1025, 1, 4100, 0), "capture: cursor shape size 1025x1 out of range"},
      {shape(3, -1, 0, 0), "capture: cursor shape size 3x-1 out of range"},
      {shape(2, 2, 10, 3), "capture: cursor shape has 10 bytes, want 16"},
      {shape(2, 2, 16, 3), "capture: cursor invert mask has 3 bytes, want 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    base::Error err = Validate(&c.s);
    EXPECT_EQ(err ? err.Text() : "", c.want);
  }
  EXPECT_EQ(Validate(nullptr).Text(), "capture: nil cursor shape");
}

TEST(CursorShapeTest, ShapeFromBackdropsPixels) {
  struct Case {
    const char* name;
    BGR black, white;
    std::array<uint8_t, 4> want;
    bool inverts;
  };
  const Case cases[] = {
      {"follows the backdrop: transparent", {0, 0, 0}, {255, 255, 255}, {0, 0, 0, 0}, false},
      {"white over black, black over white", {255, 255, 255}, {0, 0, 0}, {0, 0, 0, 255}, true},
      {"half shadow", {0, 0, 0}, {127, 127, 127}, {0, 0, 0, 128}, false},
      {"opaque colour", {10, 20, 255}, {10, 20, 255}, {10, 20, 255, 255}, false},
      {"translucent colour", {64, 0, 0}, {191, 127, 127}, {127, 0, 0, 128}, false},
      {"colour clamps at 255", {200, 0, 0}, {255, 127, 127}, {255, 0, 0, 152}, false},
      {"q = -128 is not inverting", {128, 128, 128}, {0, 0, 0}, {128, 128, 128, 255}, false},
      {"q = -129 inverts", {129, 129, 129}, {0, 0, 0}, {0, 0, 0, 255}, true},
      // s = -386 truncates toward zero to q = -128.
      {"truncation toward zero", {129, 129, 128}, {0, 0, 0}, {129, 129, 128, 255}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pixel 1 of a 2×1 cursor; pixel 0 is plain transparent. Input alpha bytes are ignored.
    std::vector<uint8_t> black = {0, 0, 0, 17, c.black[0], c.black[1], c.black[2], 99};
    std::vector<uint8_t> white = {255, 255, 255, 3, c.white[0], c.white[1], c.white[2], 0};
    auto shape = ShapeFromBackdrops(2, 1, 1, 0, black, white);
    ASSERT_TRUE(shape.has_value()) << shape.error().Text();
    const CursorShape& s = **shape;
    EXPECT_FALSE(s.Validate());
    EXPECT_EQ(s.W, 2);
    EXPECT_EQ(s.HotX, 1);
    EXPECT_EQ(std::vector<uint8_t>(s.Pix.begin() + 4, s.Pix.end()),
              std::vector<uint8_t>(c.want.begin(), c.want.end()));
    EXPECT_EQ(std::vector<uint8_t>(s.Pix.begin(), s.Pix.begin() + 4),
              (std::vector<uint8_t>{0, 0, 0, 0}));
    if (c.inverts) {
      EXPECT_EQ(s.Invert, (std::vector<uint8_t>{0, 1}));
    } else {
      EXPECT_TRUE(s.Invert.empty());
    }
  }
}

TEST(CursorShapeTest, ShapeFromBackdropsWholeCursor) {
  // A 32×32 arrow-like cursor: opaque body, a shadow, the rest transparent; nothing inverts.
  const int n = 32 * 32;
  std::vector<uint8_t> black(4 * n, 0), white(4 * n, 255);
  for (int i = 0; i < n; i += 3) {
    for (int c = 0; c < 3; ++c) black[4 * i + c] = white[4 * i + c] = 200;
  }
  auto a = ShapeFromBackdrops(32, 32, 0, 0, black, white);
  auto b = ShapeFromBackdrops(32, 32, 0, 0, black, white);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE((*a)->Invert.empty());
  EXPECT_FALSE((*a)->Validate());
  EXPECT_GT((*b)->ID, (*a)->ID);  // every build is a new image
}

TEST(CursorShapeTest, ShapeFromBackdropsErrors) {
  std::vector<uint8_t> four(4), sixteen(16), fifteen(15);
  struct Case {
    int w, h;
    const std::vector<uint8_t>& black;
    const std::vector<uint8_t>& white;
    std::string want;
  };
  const Case cases[] = {
      {2, 2, sixteen, fifteen, "capture: invalid cursor backdrops 2x2 (16, 15 bytes)"},
      {2, 2, four, sixteen, "capture: invalid cursor backdrops 2x2 (4, 16 bytes)"},
      {0, 4, sixteen, sixteen, "capture: invalid cursor backdrops 0x4 (16, 16 bytes)"},
      {1025, 1, four, four, "capture: invalid cursor backdrops 1025x1 (4, 4 bytes)"},
  };
  for (const Case& c : cases) {
    auto got = ShapeFromBackdrops(c.w, c.h, 0, 0, c.black, c.white);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(CursorShapeTest, StateRect) {
  auto shape = std::make_shared<CursorShape>();
  shape->W = 16;
  shape->H = 20;
  shape->HotX = 3;
  shape->HotY = 5;
  EXPECT_EQ((CursorState{true, 100, 50, shape}.Rect()), (Rect{97, 45, 113, 65}));
  EXPECT_TRUE((CursorState{false, 100, 50, shape}.Rect()).Empty());
  EXPECT_TRUE((CursorState{true, 100, 50, nullptr}.Rect()).Empty());
}

// ---- Compositor ----

// A solid cursor shape of w×h pixels with one BGRA colour, optionally all inverting.
CursorShapePtr Solid(int w, int h, std::array<uint8_t, 4> bgra, bool invert = false, int hot_x = 0,
                     int hot_y = 0) {
  auto s = std::make_shared<CursorShape>();
  s->ID = NextShapeID();
  s->W = w;
  s->H = h;
  s->HotX = hot_x;
  s->HotY = hot_y;
  for (int i = 0; i < w * h; ++i) s->Pix.insert(s->Pix.end(), bgra.begin(), bgra.end());
  if (invert) s->Invert.assign(size_t(w) * h, 1);
  return s;
}

void Fill(Frame& f, std::array<uint8_t, 4> bgra) {
  for (size_t i = 0; i < f.Pix.size(); i += 4) std::copy(bgra.begin(), bgra.end(), &f.Pix[i]);
}

std::array<uint8_t, 4> At(const Frame& f, int x, int y) {
  const uint8_t* p = &f.Pix[size_t(y) * f.Stride + 4 * size_t(x)];
  return {p[0], p[1], p[2], p[3]};
}

TEST(CompositorTest, InvertThreshold) {
  struct Case {
    std::array<uint8_t, 4> under;
    std::array<uint8_t, 4> want;
  };
  const Case cases[] = {
      {{127, 127, 127, 0}, {255, 255, 255, 255}},
      {{128, 128, 128, 0}, {0, 0, 0, 255}},
      // Luma weighs green most: (0·299 + 255·587 + 0·114) / 1000 = 149.
      {{0, 255, 0, 9}, {0, 0, 0, 255}},
      // Pure blue: luma 29, dark.
      {{255, 0, 0, 9}, {255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    Frame f(8, 8, 32);
    Fill(f, c.under);
    CursorCompositor comp;
    comp.Apply(f, Rect{0, 0, 8, 8}, CursorState{true, 2, 2, Solid(2, 2, {1, 2, 3, 255}, true)},
               false);
    EXPECT_EQ(At(f, 2, 2), c.want);
    EXPECT_EQ(At(f, 3, 3), c.want);
    EXPECT_EQ(At(f, 4, 4), c.under);
  }
}

TEST(CompositorTest, AlphaBlending) {
  struct Case {
    uint8_t alpha;
    std::array<uint8_t, 4> want;
  };
  // Source (200, 100, 0) over destination (0, 50, 255, 7).
  const Case cases[] = {
      {0, {0, 50, 255, 7}},
      {255, {200, 100, 0, 255}},
      // (128·200 + 127·0 + 127) / 255 = 100; (128·100 + 127·50 + 127) / 255 = 75;
      // (0 + 127·255 + 127) / 255 = 127.
      {128, {100, 75, 127, 255}},
      // (1·200 + 254·0 + 127) / 255 = 1.
      {1, {1, 50, 254, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.alpha));
    Frame f(4, 4, 32);
    Fill(f, {0, 50, 255, 7});
    CursorCompositor comp;
    comp.Apply(f, Rect{0, 0, 4, 4}, CursorState{true, 1, 1, Solid(1, 1, {200, 100, 0, c.alpha})},
               false);
    EXPECT_EQ(At(f, 1, 1), c.want);
    EXPECT_EQ(At(f, 0, 0), (std::array<uint8_t, 4>{0, 50, 255, 7}));
  }
}

TEST(CompositorTest, StraddlingTheRightEdge) {
  // The monitor sits right of the primary; the cursor's hot spot is at its centre.
  const Rect mon{1920, 0, 1920 + 100, 50};
  Frame f(100, 50, 32);
  f.AddDirty(Rect{0, 0, 1, 1});  // an incremental frame
  CursorCompositor comp;
  comp.Apply(f, mon, CursorState{true, 1920 + 90, 10, Solid(16, 16, {0, 0, 0, 0})}, false);
  const CursorState state{true, 1920 + 100, 20, Solid(16, 16, {9, 9, 9, 255}, false, 8, 8)};
  EXPECT_TRUE(comp.Changed(state, mon));
  comp.Apply(f, mon, state, true);
  // Drawn only inside the frame: x 92..99 of rows 12..27; nothing spills into the next row.
  EXPECT_EQ(At(f, 92, 12), (std::array<uint8_t, 4>{9, 9, 9, 255}));
  EXPECT_EQ(At(f, 99, 27), (std::array<uint8_t, 4>{9, 9, 9, 255}));
  EXPECT_EQ(At(f, 91, 12), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  for (int y = 12; y < 29; ++y) {
    for (int x = 0; x < 8; ++x) EXPECT_EQ(At(f, x, y)[3], 0) << x << "," << y;
  }
  // The old box had no visible pixels but was painted; both boxes are dirty, clipped.
  EXPECT_EQ(f.Dirty, (Rects{{0, 0, 1, 1}, {90, 10, 100, 26}, {92, 12, 100, 28}}));
  ASSERT_NE(f.Cursor, nullptr);
  EXPECT_EQ(f.Cursor->X, 2020);
}

TEST(CompositorTest, CursorLeavesForAnotherMonitor) {
  const Rect mon{0, 0, 100, 50};
  CursorCompositor comp;
  Frame f1(100, 50, 32);
  const CursorState here{true, 10, 10, Solid(4, 4, {1, 1, 1, 255})};
  comp.Apply(f1, mon, here, false);
  EXPECT_TRUE(f1.Dirty.empty());  // a whole new frame needs no boxes

  const CursorState there{true, 150, 10, here.Shape};  // on the monitor to the right
  EXPECT_TRUE(comp.Changed(there, mon));
  Frame f2(100, 50, 32);
  f2.AddDirty(Rect{50, 40, 51, 41});
  comp.Apply(f2, mon, there, true);
  EXPECT_EQ(f2.Dirty, (Rects{{50, 40, 51, 41}, {10, 10, 14, 14}}));
  EXPECT_EQ(At(f2, 10, 10)[3], 0);
  ASSERT_NE(f2.Cursor, nullptr);  // set also when not seen
  EXPECT_EQ(f2.Cursor->X, 150);

  // Away it stays unchanged, moving or not, until it comes back.
  EXPECT_FALSE(comp.Changed(CursorState{true, 180, 30, here.Shape}, mon));
  EXPECT_FALSE(comp.Changed(CursorState{false, 10, 10, here.Shape}, mon));
  EXPECT_TRUE(comp.Changed(here, mon));
}

TEST(CompositorTest, RepeatsAndChanges) {
  const Rect mon{0, 0, 64, 64};
  auto arrow = Solid(4, 4, {1, 1, 1, 255});
  CursorCompositor comp;
  EXPECT_TRUE(comp.Changed(CursorState{}, mon));  // nothing handled yet
  Frame f(64, 64, 32);
  comp.Apply(f, mon, CursorState{true, 5, 5, arrow}, false);

  struct Step {
    const char* name;
    CursorState state;
    Rects dirty;
  };
  const Step steps[] = {
      {"same state again", {true, 5, 5, arrow}, {}},
      {"moved", {true, 6, 5, arrow}, {{5, 5, 10, 9}}},
      {"new shape, same place", {true, 6, 5, Solid(4, 4, {2, 2, 2, 255})}, {{6, 5, 10, 9}}},
      {"hidden", {false, 6, 5, arrow}, {{6, 5, 10, 9}}},
      {"hidden and moving", {false, 30, 30, arrow}, {}},
      {"shown", {true, 30, 30, arrow}, {{30, 30, 34, 34}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Frame g(64, 64, 32);
    g.AddDirty(Rect{63, 63, 64, 64});
    EXPECT_EQ(comp.Changed(s.state, mon), !s.dirty.empty());
    comp.Apply(g, mon, s.state, true);
    Rects want = {{63, 63, 64, 64}};
    want.insert(want.end(), s.dirty.begin(), s.dirty.end());
    EXPECT_EQ(g.Dirty, want);
  }
}

TEST(CompositorTest, BrokenShapeIsNotRead) {
  auto bad = std::make_shared<CursorShape>();
  bad->ID = NextShapeID();
  bad->W = 8;
  bad->H = 8;
  bad->Pix.assign(4, 255);  // far shorter than 8·8·4
  Frame f(16, 16, 32);
  CursorCompositor comp;
  comp.Apply(f, Rect{0, 0, 16, 16}, CursorState{true, 4, 4, bad}, false);
  EXPECT_EQ(At(f, 4, 4), (std::array<uint8_t, 4>{0, 0, 0, 0}));
}

struct SinkCall {
  bool visible;
  int x, y;
  uint64_t shape;
  Rect mon;
  bool operator==(const SinkCall&) const = default;
};

TEST(CompositorTest, SinkGetsMovesWithoutFrames) {
  const Rect mon{0, 0, 100, 50};
  auto arrow = Solid(4, 4, {1, 1, 1, 255});
  std::vector<SinkCall> calls;
  CursorCompositor comp;
  comp.SetSink([&](const CursorState& s, const Rect& m) {
    calls.push_back({s.Visible, s.X, s.Y, s.Shape ? s.Shape->ID : 0, m});
  });
  EXPECT_TRUE(comp.Separate());
  // The picture is unchanged: the capturer only asks Changed, which never wants a frame.
  const CursorState states[] = {
      {true, 10, 10, arrow}, {true, 11, 10, arrow},  {true, 11, 10, arrow},   // a repeat
      {true, 12, 14, arrow}, {false, 12, 14, arrow}, {false, 40, 40, arrow},  // hidden move
      {true, 40, 40, arrow},
  };
  for (const CursorState& s : states) EXPECT_FALSE(comp.Changed(s, mon));
  const Rect other{100, 0, 200, 50};
  EXPECT_FALSE(comp.Changed(CursorState{true, 40, 40, arrow}, other));  // monitor changed
  const std::vector<SinkCall> want = {
      {true, 10, 10, arrow->ID, mon}, {true, 11, 10, arrow->ID, mon},
      {true, 12, 14, arrow->ID, mon}, {false, 12, 14, arrow->ID, mon},
      {true, 40, 40, arrow->ID, mon}, {true, 40, 40, arrow->ID, other},
  };
  EXPECT_EQ(calls, want);

  // A frame that does come goes out without a cursor and reports nothing new.
  Frame f(100, 50, 32);
  f.AddDirty(Rect{0, 0, 1, 1});
  comp.Apply(f, other, CursorState{true, 40, 40, arrow}, true);
  EXPECT_EQ(f.Cursor, nullptr);
  EXPECT_EQ(f.Dirty, (Rects{{0, 0, 1, 1}}));
  EXPECT_EQ(At(f, 40, 40)[3], 0);
  EXPECT_EQ(calls.size(), want.size());
}

TEST(CompositorTest, SwitchingToSinkAndBack) {
  const Rect mon{0, 0, 64, 64};
  auto arrow = Solid(4, 4, {1, 1, 1, 255});
  const CursorState at{true, 8, 8, arrow};
  CursorCompositor comp;
  Frame f(64, 64, 32);
  comp.Apply(f, mon, at, false);

  int calls = 0;
  comp.SetSink([&](const CursorState&, const Rect&) { ++calls; });
  comp.Reset();  // the sink survives a reset...
  EXPECT_TRUE(comp.Separate());
  comp.Apply(f, mon, at, false);  // ...and the reset forgot the painted cursor
  EXPECT_EQ(calls, 1);

  // Back to painting, then to a sink again: the painted cursor must be erased once.
  comp.SetSink(nullptr);
  Frame g(64, 64, 32);
  g.AddDirty(Rect{60, 60, 61, 61});
  EXPECT_TRUE(comp.Changed(at, mon));  // repaint after leaving the sink
  comp.Apply(g, mon, at, true);
  EXPECT_EQ(g.Dirty, (Rects{{60, 60, 61, 61}, {8, 8, 12, 12}}));
  EXPECT_EQ(At(g, 8, 8), (std::array<uint8_t, 4>{1, 1, 1, 255}));

  comp.SetSink([&](const CursorState&, const Rect&) { ++calls; });
  EXPECT_TRUE(comp.Changed(at, mon));  // the painted cursor still has to go
  EXPECT_EQ(calls, 2);                 // a new sink always hears the first observation
  Frame h(64, 64, 32);
  h.AddDirty(Rect{60, 60, 61, 61});
  comp.Apply(h, mon, at, true);
  EXPECT_EQ(h.Dirty, (Rects{{60, 60, 61, 61}, {8, 8, 12, 12}}));
  EXPECT_EQ(h.Cursor, nullptr);
  EXPECT_FALSE(comp.Changed(at, mon));
  EXPECT_EQ(calls, 2);
  Frame i(64, 64, 32);
  i.AddDirty(Rect{60, 60, 61, 61});
  comp.Apply(i, mon, at, true);
  EXPECT_EQ(i.Dirty, (Rects{{60, 60, 61, 61}}));
}

TEST(CompositorTest, ThrowingSinkDoesNotEscape) {
  CursorCompositor comp;
  int calls = 0;
  comp.SetSink([&](const CursorState&, const Rect&) {
    ++calls;
    throw std::runtime_error("viewer gone");
  });
  auto arrow = Solid(1, 1, {1, 1, 1, 255});
  EXPECT_FALSE(comp.Changed(CursorState{true, 1, 1, arrow}, Rect{0, 0, 8, 8}));
  EXPECT_FALSE(comp.Changed(CursorState{true, 1, 1, arrow}, Rect{0, 0, 8, 8}));
  EXPECT_EQ(calls, 1);
}

TEST(CursorShapeTest, NextShapeIDIsUniqueAcrossThreads) {
  std::vector<std::vector<uint64_t>> got(4);
  {
    std::vector<std::jthread> ts;
    for (auto& v : got) {
      ts.emplace_back([&v] {
        for (int i = 0; i < 1000; ++i) v.push_back(NextShapeID());
      });
    }
  }
  std::vector<uint64_t> all;
  for (auto& v : got) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_GE(all.front(), 1u);
}

}  // namespace
}  // namespace kestrova::capture
