#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "agent/overlay/overlay.h"
#include "agent/overlay/overlay_internal.h"
#include "base/clock.h"
#include "kep/control_overlay.h"

namespace kestrova::overlay {
namespace {

using base::milliseconds;
using base::seconds;

consent::SessionID Sid(uint8_t n) {
  consent::SessionID s;
  s.bytes[0] = n;
  return s;
}

kep::CtlOverlayDraw Draw(int64_t x, int64_t y, bool cont, int64_t color = 1, int64_t monitor = 0) {
  kep::CtlOverlayDraw d;
  d.monitor = monitor;
  d.x = x;
  d.y = y;
  d.color = color;
  d.cont = cont;
  return d;
}

kep::CtlOverlayPointer Ptr(int64_t x, int64_t y, int64_t monitor = 0) {
  kep::CtlOverlayPointer p;
  p.monitor = monitor;
  p.x = x;
  p.y = y;
  return p;
}

class OverlayTest : public ::testing::Test {
 protected:
  OverlayTest() : model_(clock_) {
    model_.SetEnabled(true);
    // 65536 pixels a side: one monitor unit is one pixel, the jump threshold 8192.
    model_.SetGeometry([](int64_t m) -> std::optional<MonitorSize> {
      if (m > 1) return std::nullopt;
      return MonitorSize{65536, 65536};
    });
  }
  size_t Points() {
    size_t n = 0;
    for (const auto& s : model_.Strokes()) n += s.Points.size();
    return n;
  }
  // A stroke of session sid starting at (x, y) whose points together hold ink units: a start
  // (8) and then steps of at most 97 pixels to the right.
  void Ink(const consent::SessionID& sid, int64_t x, int64_t y, int64_t ink) {
    model_.Apply(sid, Draw(x, y, false));
    for (ink -= kStartInk; ink > 0; ink -= std::min<int64_t>(ink, 97)) {
      x += std::min<int64_t>(ink, 97);
      model_.Apply(sid, Draw(x, y, true));
    }
  }
  base::FakeClock clock_;
  Model model_;
};

TEST(OverlayGeometry, CellsAndDistances) {
  struct {
    Point p;
    int64_t cell;
  } cells[] = {{{0, 0}, 0},      {{8191, 0}, 0},       {{8192, 0}, 1},    {{65535, 0}, 7},
               {{0, 65535}, 56}, {{65535, 65535}, 63}, {{-5, 70000}, 56}, {{9000, 17000}, 17}};
  for (const auto& c : cells) EXPECT_EQ(internal::CellOf(c.p), c.cell) << c.p.X << "," << c.p.Y;
  EXPECT_DOUBLE_EQ(internal::Distance({0, 0}, {65535, 0}, {1921, 1081}), 1920);
  EXPECT_DOUBLE_EQ(internal::Distance({0, 0}, {3, 4}, {65536, 65536}), 5);
}

TEST_F(OverlayTest, SwitchedOffOrBlockedDropsDrawingButCountsSnapshots) {
  model_.SetEnabled(false);
  model_.Apply(Sid(1), Draw(100, 100, false));
  model_.Apply(Sid(1), Ptr(100, 100));
  EXPECT_TRUE(model_.Strokes().empty());
  EXPECT_FALSE(model_.Active());
  model_.SetEnabled(true);
  EXPECT_FALSE(model_.Active());  // the dropped draw did not count as a mark

  model_.Apply(Sid(1), Draw(100, 100, false));
  model_.SetBlocked(true);
  EXPECT_TRUE(model_.Blocked());
  EXPECT_TRUE(model_.Strokes().empty());
  model_.Apply(Sid(1), Draw(200, 200, false));
  model_.Apply(Sid(1), kep::CtlOverlaySnapshot{});
  model_.SetBlocked(false);
  EXPECT_TRUE(model_.Strokes().empty());  // removed marks do not return

  model_.SetEnabled(false);
  model_.Apply(Sid(2), kep::CtlOverlaySnapshot{});
  const auto snap = model_.LastSnapshot();
  EXPECT_EQ(snap.Count, 2u);
  EXPECT_EQ(snap.At, clock_.Now());

  // Switching off empties the model and its ink: a full cell takes ink again afterwards.
  model_.SetEnabled(true);
  Ink(Sid(1), 100, 100, 400);
  model_.Apply(Sid(1), Draw(500, 500, false));
  EXPECT_EQ(model_.Strokes().size(), 1u);
  model_.SetEnabled(false);
  model_.SetEnabled(true);
  model_.Apply(Sid(1), Draw(500, 500, false));
  EXPECT_EQ(model_.Strokes().size(), 1u);
}

TEST_F(OverlayTest, ContinuingStrokesAndWhatTheyCost) {
  model_.Apply(Sid(1), Draw(1000, 1000, false, 1));
  model_.Apply(Sid(1), Draw(1003, 1001, true, 1));   // 3.16 px: 4 units
  model_.Apply(Sid(1), Draw(1003, 1001, true, 1));   // repeated: 0
  model_.Apply(Sid(1), Draw(1010, 1001, true, 2));   // another colour: new stroke
  model_.Apply(Sid(1), Draw(9300, 1001, true, 2));   // 8290 px > 8192: new stroke
  model_.Apply(Sid(2), Draw(9301, 1001, true, 2));   // another session: new stroke
  model_.Apply(Sid(1), Draw(9301, 1001, false, 2));  // no cont: new stroke
  model_.Apply(Sid(1), Ptr(5, 5));
  model_.Apply(Sid(1), Draw(9302, 1001, true, 2));  // the trail is not a stroke to continue
  const auto s = model_.Strokes();
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[0], (Stroke{0, 1, false, {{1000, 1000}, {1003, 1001}, {1003, 1001}}}));
  EXPECT_EQ(s[1].Points.size(), 1u);
  EXPECT_EQ(s[2].Points, (std::vector<Point>{{9300, 1001}}));
  EXPECT_EQ(s[4].Points, (std::vector<Point>{{9301, 1001}, {9302, 1001}}));
  EXPECT_EQ(s[5], (Stroke{0, 0, true, {{5, 5}}}));
}

TEST_F(OverlayTest, InkBudgetPerCellRefusesStartsThenFades) {
  Ink(Sid(1), 100, 100, 396);  // cell 0 holds 396 units
  const size_t held = Points();
  // A new stroke's first point (8) does not fit; nor does another session's.
  model_.Apply(Sid(1), Draw(2000, 2000, false));
  model_.Apply(Sid(2), Draw(3000, 3000, false));
  EXPECT_EQ(Points(), held);
  // The refused draw still counts as drawing.
  EXPECT_TRUE(model_.Active());
  // A continuing point of 4 units fits exactly (400); one more unit does not.
  const int64_t lastX = model_.Strokes().back().Points.back().X;
  model_.Apply(Sid(1), Draw(lastX + 4, 100, true));
  EXPECT_EQ(Points(), held + 1);
  model_.Apply(Sid(1), Draw(lastX + 5, 100, true));
  EXPECT_EQ(Points(), held + 1);
  // Other cells and monitors have budgets of their own.
  model_.Apply(Sid(1), Draw(60000, 100, false));
  model_.Apply(Sid(1), Draw(100, 100, false, 1, 1));
  EXPECT_EQ(Points(), held + 3);

  clock_.Advance(milliseconds(2999));
  EXPECT_TRUE(model_.Active());
  clock_.Advance(milliseconds(1));
  EXPECT_FALSE(model_.Active());
  EXPECT_TRUE(model_.Strokes().empty());
  model_.Apply(Sid(1), Draw(2000, 2000, false));
  EXPECT_EQ(Points(), 1u);
}

TEST_F(OverlayTest, UnusableGeometryDropsTheMessage) {
  struct {
    const char* name;
    Geometry geom;
  } cases[] = {
      {"none", nullptr},
      {"unknown", [](int64_t) { return std::optional<MonitorSize>(); }},
      {"width 1",
       [](int64_t) {
         return std::optional<MonitorSize>({1, 1080});
       }},
      {"height 0",
       [](int64_t) {
         return std::optional<MonitorSize>({1920, 0});
       }},
      {"throws",
       [](int64_t) -> std::optional<MonitorSize> { throw std::runtime_error("no display"); }},
  };
  for (auto& c : cases) {
    model_.SetGeometry(c.geom);
    model_.Apply(Sid(1), Draw(10, 10, false));
    model_.Apply(Sid(1), Ptr(10, 10));
    EXPECT_TRUE(model_.Strokes().empty()) << c.name;
  }
  model_.SetGeometry([](int64_t) { return std::optional<MonitorSize>({2, 2}); });
  model_.Apply(Sid(1), Draw(10, 10, false));
  EXPECT_EQ(Points(), 1u);
}

TEST_F(OverlayTest, TheOldestMarkGoesWhenMarksRunOut) {
  Ink(Sid(1), 60000, 60000, 400);  // the oldest mark fills cell 63
  const size_t first = model_.Strokes().front().Points.size();
  model_.Apply(Sid(2), Draw(60000, 60000, false));
  ASSERT_EQ(model_.Strokes().size(), 1u);  // refused: the cell is full
  // 255 more single-point marks (in cells 0..62) reach the cap without evicting.
  for (int i = 0; i < 255; ++i) {
    const int64_t cell = i % 63;
    model_.Apply(Sid(2), Draw((cell % 8) * 8192 + 10, (cell / 8) * 8192 + 10, false));
  }
  auto s = model_.Strokes();
  ASSERT_EQ(s.size(), 256u);
  EXPECT_EQ(s.front().Points.size(), first);
  // The 257th removes the oldest and gives back its ink: cell 63 takes a stroke again.
  model_.Apply(Sid(2), Draw(20, 20, false));
  s = model_.Strokes();
  ASSERT_EQ(s.size(), 256u);
  EXPECT_EQ(s.front().Points.size(), 1u);
  model_.Apply(Sid(2), Draw(60000, 60000, false));
  s = model_.Strokes();
  ASSERT_EQ(s.size(), 256u);
  EXPECT_EQ(s.back().Points, (std::vector<Point>{{60000, 60000}}));
}

TEST_F(OverlayTest, PointCapKeepsTheMarkBeingExtended) {
  // Repeated points cost no ink, so the point cap is reached within the ink budget.
  model_.Apply(Sid(1), Draw(500, 500, false, 1, 0));
  for (int i = 0; i < 2999; ++i) model_.Apply(Sid(1), Draw(500, 500, true, 1, 0));
  model_.Apply(Sid(1), Draw(500, 500, false, 1, 1));
  for (int i = 0; i < 999; ++i) model_.Apply(Sid(1), Draw(500, 500, true, 1, 1));
  ASSERT_EQ(Points(), 4000u);
  // A point of the oldest mark is still appended.
  model_.Apply(Sid(1), Draw(501, 500, true, 1, 0));
  auto s = model_.Strokes();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Points.size(), 3001u);
  // A point of a newer mark removes the oldest.
  model_.Apply(Sid(1), Draw(501, 500, true, 1, 1));
  s = model_.Strokes();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Monitor, 1);
  EXPECT_EQ(s[0].Points.size(), 1001u);
}

TEST_F(OverlayTest, PointerTrailIsShortAndRestartsAfterAJump) {
  for (int i = 0; i < 20; ++i) model_.Apply(Sid(1), Ptr(100 + i * 10, 100));
  auto s = model_.Strokes();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_TRUE(s[0].Pointer);
  EXPECT_EQ(s[0].Color, 0);
  ASSERT_EQ(s[0].Points.size(), 16u);
  EXPECT_EQ(s[0].Points.front(), (Point{140, 100}));
  EXPECT_EQ(s[0].Points.back(), (Point{290, 100}));

  model_.Apply(Sid(1), Ptr(290 + 8193, 100));  // more than an eighth of the side
  s = model_.Strokes();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Points, (std::vector<Point>{{8483, 100}}));

  // Each session and monitor has its own trail; a trail vanishes 3 s after the last move.
  model_.Apply(Sid(2), Ptr(5, 5));
  model_.Apply(Sid(1), Ptr(5, 5, 1));
  EXPECT_EQ(model_.Strokes().size(), 3u);
  clock_.Advance(seconds(2));
  model_.Apply(Sid(1), Ptr(8490, 100));
  clock_.Advance(seconds(1));
  s = model_.Strokes();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Points, (std::vector<Point>{{8490, 100}}));
  clock_.Advance(seconds(2));
  EXPECT_TRUE(model_.Strokes().empty());
}

TEST_F(OverlayTest, LongStrokeFadesFromItsStart) {
  for (int i = 0; i < 5; ++i) {
    model_.Apply(Sid(1), Draw(100 + i, 100, i > 0));
    clock_.Advance(seconds(1));
  }
  // At 5 s the points drawn at 0, 1 and 2 s have faded.
  auto s = model_.Strokes();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Points, (std::vector<Point>{{103, 100}, {104, 100}}));
  // The stroke still continues from its last point.
  model_.Apply(Sid(1), Draw(105, 100, true));
  EXPECT_EQ(model_.Strokes()[0].Points.size(), 3u);
}

TEST_F(OverlayTest, ClearRemovesOneSessionOnly) {
  model_.Apply(Sid(1), Draw(100, 100, false));
  model_.Apply(Sid(2), Draw(200, 200, false));
  model_.Apply(Sid(1), Ptr(300, 300));
  model_.Apply(Sid(3), Draw(400, 400, false));
  model_.Apply(Sid(2), Ptr(500, 500));
  model_.Clear(Sid(2));
  auto s = model_.Strokes();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Points[0].X, 100);
  EXPECT_EQ(s[1].Points[0].X, 300);
  EXPECT_EQ(s[2].Points[0].X, 400);

  // "overlay.clear" does the same, also while switched off (nothing is left then anyway).
  model_.Apply(Sid(1), kep::CtlOverlayClear{});
  s = model_.Strokes();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Points[0].X, 400);
  // Another session's full cell is freed by its clear.
  model_.Clear(Sid(3));
  Ink(Sid(3), 100, 100, 400);
  model_.Clear(Sid(3));
  model_.Apply(Sid(4), Draw(100, 100, false));
  EXPECT_EQ(Points(), 1u);
}

TEST_F(OverlayTest, StrokesOfAnEmptyOrFadedModel) {
  EXPECT_TRUE(model_.Strokes().empty());
  model_.Apply(Sid(1), Draw(100, 100, false));
  model_.Apply(Sid(1), Ptr(100, 100));
  auto copy = model_.Strokes();
  copy[0].Points.clear();  // the copy shares nothing with the model
  EXPECT_EQ(model_.Strokes()[0].Points.size(), 1u);
  clock_.Advance(seconds(3));
  EXPECT_TRUE(model_.Strokes().empty());
  EXPECT_TRUE(model_.Strokes().empty());
  // Non-drawing messages change nothing.
  kep::CtlOverlayState state;
  model_.Apply(Sid(1), state);
  EXPECT_TRUE(model_.Strokes().empty());
  EXPECT_EQ(model_.LastSnapshot().Count, 0u);
}

}  // namespace
}  // namespace kestrova::overlay
