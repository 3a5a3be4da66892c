// The overlay thread over the scripted window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

#include "base/clock.h"
#include "desktop/annotate/annotate.h"
#include "desktop/annotate/annotate_internal.h"
#include "kep/control_overlay.h"
#include "platform/overlaywin/fake.h"
#include "testing/error_matchers.h"

namespace kestrova::annotate {
namespace {

using ::kestrova::testing::IsError;
using overlaywin::FakeWindow;
using overlaywin::Message;
using overlaywin::Point;
using Shape = FakeWindow::Shape;
using Kind = FakeWindow::Shape::Kind;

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

constexpr overlaywin::ColorRef Ref(const Colour& c) { return overlaywin::RGB(c.R, c.G, c.B); }

std::pair<guard::AffinityResult, base::Error> Excluded(guard::Handle) {
  return {guard::AffinityResult::kAffinityExcluded, base::Error()};
}

class OverlayTest : public ::testing::Test {
 protected:
  OverlayTest() : model_(clock_) {
    model_.SetEnabled(true);
    model_.SetGeometry([this](int64_t m) -> std::optional<overlay::MonitorSize> {
      std::lock_guard lock(mu_);
      if (m < 0 || m >= static_cast<int64_t>(monitors_.size())) return std::nullopt;
      return overlay::MonitorSize{monitors_[m].MaxX - monitors_[m].MinX,
                                  monitors_[m].MaxY - monitors_[m].MinY};
    });
  }
  ~OverlayTest() override {
    if (ov_) ov_->Close();
  }

  Config Cfg() {
    Config c;
    c.Model = &model_;
    c.Monitors = [this] {
      std::lock_guard lock(mu_);
      return monitors_;
    };
    c.Suspended = [this] { return suspended_.load(); };
    c.Protective = [this] { return protective_.load(); };
    c.Protected = [this] {
      std::lock_guard lock(mu_);
      return protected_;
    };
    c.ExemptWindow = [] { return uintptr_t{0x77}; };
    c.NewWindow = [this]() -> base::Result<std::shared_ptr<overlaywin::Window>> { return win_; };
    c.Exclude = Excluded;
    return c;
  }

  void StartOverlay() {
    auto ov = Overlay::Start(Cfg());
    ASSERT_OK(ov);
    ov_ = std::move(*ov);
  }

  // Idle ticks ask the gate only every third time: three of them surely lift a block.
  void Lift() {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(win_->Feed(Message::kTimer));
  }

  std::vector<Shape> Inked() {
    std::vector<Shape> out;
    for (const Shape& s : win_->Frame()) {
      if (s.kind != Kind::kErase) out.push_back(s);
    }
    return out;
  }

  base::FakeClock clock_;
  overlay::Model model_;
  std::mutex mu_;
  std::vector<Rect> monitors_{{0, 0, 1920, 1080}};
  std::vector<Rect> protected_;
  std::atomic<bool> suspended_{false}, protective_{false};
  std::shared_ptr<FakeWindow> win_ = std::make_shared<FakeWindow>();
  std::unique_ptr<Overlay> ov_;
};

TEST_F(OverlayTest, StartNeedsTheRequiredFunctions) {
  for (int missing = 0; missing < 4; ++missing) {
    Config c = Cfg();
    if (missing == 0) c.Model = nullptr;
    if (missing == 1) c.Monitors = nullptr;
    if (missing == 2) c.Suspended = nullptr;
    if (missing == 3) c.Protective = nullptr;
    auto ov = Overlay::Start(c);
    ASSERT_THAT(ov, IsError(ErrConfig)) << missing;
    EXPECT_EQ(ov.error().Text(),
              "annotate: Config needs Model, Monitors, Suspended and Protective");
  }
  // Protected and ExemptWindow are optional.
  Config c = Cfg();
  c.Protected = nullptr;
  c.ExemptWindow = nullptr;
  auto ov = Overlay::Start(c);
  EXPECT_OK(ov);
}

TEST_F(OverlayTest, OnePerProcessAndAnotherAfterClose) {
  StartOverlay();
  EXPECT_TRUE(win_->Created());
  EXPECT_EQ(ov_->Handle(), win_->Handle());
  EXPECT_EQ(win_->Opacity(), 140);
  EXPECT_EQ(win_->TimerPeriod(), base::milliseconds(33));
  EXPECT_EQ(win_->BitmapSize(), (std::pair<int64_t, int64_t>{1920, 1080}));
  EXPECT_FALSE(win_->Visible());

  auto second = Overlay::Start(Cfg());
  ASSERT_THAT(second, IsError(ErrRunning));
  EXPECT_EQ(second.error().Text(), "annotate: the overlay is already running");

  ov_->Close();
  EXPECT_TRUE(win_->Destroyed());
  EXPECT_EQ(ov_->Handle(), 0u);
  ov_->Close();     // again: nothing
  ov_->Suppress();  // harmless after Close
  EXPECT_TRUE(model_.Blocked());

  win_ = std::make_shared<FakeWindow>();
  auto again = Overlay::Start(Cfg());
  ASSERT_OK(again);
  (*again)->Close();
}

TEST_F(OverlayTest, EveryFailingCreationStepLeavesNothingBehind) {
  using Step = FakeWindow::Step;
  const base::Error boom = base::Error::New("boom");
  struct Case {
    Step step;
    const char* text;
  };
  const Case cases[] = {
      {Step::kCreate, "annotate window: boom"},
      {Step::kOpacity, "annotate transparency: boom"},
      {Step::kBitmap, "annotate: GDI objects"},
      {Step::kTimer, "annotate timer: boom"},
  };
  for (const Case& c : cases) {
    win_ = std::make_shared<FakeWindow>();
    win_->Fail(c.step, boom);
    auto ov = Overlay::Start(Cfg());
    ASSERT_FALSE(ov) << c.text;
    EXPECT_EQ(ov.error().Text(), c.text);
    if (c.step != Step::kCreate) {
      EXPECT_TRUE(win_->Destroyed()) << c.text;
    }
  }
  // Nothing is left running: a new overlay starts.
  win_ = std::make_shared<FakeWindow>();
  StartOverlay();
}

TEST_F(OverlayTest, OnlyAVerifiedCaptureExclusionCounts) {
  using guard::AffinityResult;
  struct Case {
    AffinityResult res;
    base::Error err;
    const char* text;
  };
  const Case cases[] = {
      {AffinityResult::kAffinityUnsupported, base::Error(),
       "annotate: capture exclusion not verified (unsupported): no verification"},
      {AffinityResult::kAffinityMonitor, base::Error(),
       "annotate: capture exclusion not verified (monitor): no verification"},
      {AffinityResult::kAffinityFailed, base::Error::New("denied"),
       "annotate: capture exclusion not verified (failed): denied"},
      {AffinityResult::kAffinityExcluded, base::Error::New("odd"),
       "annotate: capture exclusion not verified (excluded): odd"},
  };
  for (const Case& c : cases) {
    win_ = std::make_shared<FakeWindow>();
    Config cfg = Cfg();
    cfg.Exclude = [&](guard::Handle h) {
      EXPECT_EQ(h, win_->Handle());
      return std::pair{c.res, c.err};
    };
    auto ov = Overlay::Start(cfg);
    ASSERT_FALSE(ov) << c.text;
    EXPECT_EQ(ov.error().Text(), c.text);
    EXPECT_TRUE(win_->Destroyed());
  }
  // The system's own exclusion cannot keep a window out of capture on this display system.
  win_ = std::make_shared<FakeWindow>();
  Config cfg = Cfg();
  cfg.Exclude = nullptr;
  auto ov = Overlay::Start(cfg);
  ASSERT_FALSE(ov);
  EXPECT_EQ(ov.error().Text(),
            "annotate: capture exclusion not verified (unsupported): no verification");
}

TEST_F(OverlayTest, VirtualDesktopLimits) {
  struct Case {
    int64_t w, h;
    base::Error want;
  };
  const Case cases[] = {
      {8192, 2048, base::Error()},      {2048, 8192, base::Error()},
      {8193, 100, ErrDesktopTooLarge},  {100, 8193, ErrDesktopTooLarge},
      {5000, 4000, ErrDesktopTooLarge}, {0, 100, ErrEmptyDesktop},
      {100, -1, ErrEmptyDesktop},
  };
  for (const Case& c : cases) {
    win_ = std::make_shared<FakeWindow>(overlaywin::Rect{-c.w / 2, 0, c.w - c.w / 2, c.h});
    auto ov = Overlay::Start(Cfg());
    if (!c.want) {
      ASSERT_OK(ov);
      EXPECT_EQ(win_->BitmapSize(), (std::pair<int64_t, int64_t>{c.w, c.h}));
      EXPECT_EQ(win_->Bounds(), (overlaywin::Rect{-c.w / 2, 0, c.w - c.w / 2, c.h}));
      (*ov)->Close();
    } else {
      ASSERT_THAT(ov, IsError(c.want)) << c.w << "x" << c.h;
      EXPECT_FALSE(win_->Created());
    }
  }
  EXPECT_EQ(ErrEmptyDesktop.Text(), "annotate: empty virtual desktop");
  EXPECT_EQ(ErrDesktopTooLarge.Text(), "annotate: virtual desktop too large for the overlay");
}

TEST(MapPointTest, CornersAndDegenerateMonitors) {
  using internal::MapPoint;
  const Rect hd{0, 0, 1920, 1080};
  EXPECT_EQ(MapPoint(hd, 65535, 65535, {0, 0}), (Point{1919, 1079}));
  EXPECT_EQ(MapPoint(hd, 0, 0, {0, 0}), (Point{0, 0}));
  EXPECT_EQ(MapPoint(hd, 32768, 32768, {0, 0}), (Point{959, 539}));
  // A second monitor left of the first: the overlay starts at its left edge.
  const Rect left{-1280, 100, 0, 1124};
  EXPECT_EQ(MapPoint(left, 0, 0, {-1280, 0}), (Point{0, 100}));
  EXPECT_EQ(MapPoint(left, 65535, 65535, {-1280, 0}), (Point{1279, 1123}));
  // One pixel wide or high: every coordinate lands on the edge.
  const Rect thin{50, 0, 51, 1};
  for (int64_t v : {0, 1, 40000, 65535}) {
    EXPECT_EQ(MapPoint(thin, v, v, {0, 0}), (Point{50, 0})) << v;
  }
}

TEST(SplitLongTest, SplitsOnlyAboveTheGap) {
  const std::vector<Point> none;
  EXPECT_TRUE(SplitLong(none, 10).empty());
  const std::vector<Point> one{{5, 5}};
  EXPECT_EQ(SplitLong(one, 10), (std::vector<std::vector<Point>>{{{5, 5}}}));
  // (0,0)→(6,8) is exactly 10: one run; (6,8)→(6,19) is 11: a new run.
  const std::vector<Point> pts{{0, 0}, {6, 8}, {6, 19}, {6, 20}, {100, 20}};
  EXPECT_EQ(SplitLong(pts, 10),
            (std::vector<std::vector<Point>>{{{0, 0}, {6, 8}}, {{6, 19}, {6, 20}}, {{100, 20}}}));
  EXPECT_EQ(SplitLong(pts, 1000).size(), 1u);
}

TEST_F(OverlayTest, DrawsStrokesInPaletteColoursAndThePointer) {
  monitors_ = {{0, 0, 1920, 1080}, {1920, 0, 3200, 1024}};
  win_ = std::make_shared<FakeWindow>(overlaywin::Rect{0, 0, 3200, 1080});
  StartOverlay();
  // A stroke in colour 7 (drawn as colour 0), a dot in colour 1 and a stroke that jumps
  // across the screen on the second monitor, and a pointer trail.
  model_.Apply(Sid(1), Draw(0, 0, false, 7));
  model_.Apply(Sid(1), Draw(3000, 0, true, 7));
  model_.Apply(Sid(1), Draw(65535, 65535, false, 1));
  model_.Apply(Sid(2), Draw(0, 0, false, 2, 1));
  model_.Apply(Sid(2), Draw(1000, 1000, true, 2, 1));
  model_.Apply(Sid(2), Draw(11300, 1000, true, 2, 1));
  model_.Apply(Sid(3), Ptr(32768, 32768));
  model_.Apply(Sid(3), Ptr(33000, 33000));
  ASSERT_TRUE(win_->Feed(Message::kTimer));
  EXPECT_TRUE(win_->Visible());
  EXPECT_EQ(win_->Presents(), 1);
  const auto c0 = Ref(kPalette[0]), c1 = Ref(kPalette[1]), c2 = Ref(kPalette[2]),
             c3 = Ref(kPalette[3]);
  EXPECT_EQ(c1, 140u + 68u * 256 + 56u * 65536);
  EXPECT_EQ(Inked(), (std::vector<Shape>{
                         {Kind::kPolyline, {{0, 0}, {87, 0}}, 4, c0, {}},
                         {Kind::kDisc, {{1919, 1079}}, 4, c1, {}},
                         {Kind::kPolyline, {{1920, 0}, {1939, 15}}, 4, c2, {}},
                         {Kind::kDisc, {{2140, 15}}, 4, c2, {}},
                         {Kind::kPolyline, {{959, 539}, {966, 543}}, 2, c0, {}},
                         {Kind::kDisc, {{966, 543}}, 26, c0, {}},
                         {Kind::kDisc, {{966, 543}}, 18, c3, {}},
                     }));

  // A stroke on a monitor that is no longer listed is not drawn.
  {
    std::lock_guard lock(mu_);
    monitors_.resize(1);
  }
  ASSERT_TRUE(win_->Feed(Message::kTimer));
  for (const Shape& s : Inked()) EXPECT_NE(s.colour, c2);
  EXPECT_EQ(win_->Raises(), 1);  // shown ticks keep the window on top
}

TEST_F(OverlayTest, OwnWindowsAndProtectedAreasStayFreeOfInk) {
  monitors_ = {{-1280, 0, 0, 1024}, {0, 0, 1920, 1080}};
  win_ = std::make_shared<FakeWindow>(overlaywin::Rect{-1280, 0, 1920, 1080});
  win_->SetOwnWindows(std::vector<overlaywin::NativeWindow>{
      {0x77, {-200, 10, 240, 666}, true},  // the panel
      {0x78, {-5, -5, -5, 100}, true},     // empty: skipped
  });
  protected_ = {{-2'000'000'000, 0, 10, 10}};
  StartOverlay();
  model_.Apply(Sid(1), Draw(100, 100, false, 1, 1));
  ASSERT_TRUE(win_->Feed(Message::kTimer));
  ASSERT_TRUE(win_->Visible());
  std::vector<overlaywin::Rect> erased;
  for (const Shape& s : win_->Frame()) {
    if (s.kind == Kind::kErase) erased.push_back(s.rect);
  }
  EXPECT_EQ(erased, (std::vector<overlaywin::Rect>{{1080, 10, 1520, 666},
                                                   {-(int64_t{1} << 30), 0, 1290, 10}}));

  // Another own window (the main window) hides the overlay and blocks the model.
  win_->SetOwnWindows(std::vector<overlaywin::NativeWindow>{{0x90, {0, 0, 10, 10}, true}});
  ASSERT_TRUE(win_->Feed(Message::kTimer));
  EXPECT_FALSE(win_->Visible());
  EXPECT_TRUE(model_.Blocked());
  EXPECT_TRUE(model_.Strokes().empty());

  // An own window whose rectangle cannot be read stops drawing too, even when it is the
  // exempt one.
  win_->SetOwnWindows(std::vector<overlaywin::NativeWindow>{{0x77, {}, false}});
  ASSERT_TRUE(win_->Feed(Message::kTimer));
  model_.Apply(Sid(1), Draw(100, 100, false, 1, 1));
  EXPECT_TRUE(model_.Blocked());
  EXPECT_TRUE(model_.Strokes().empty());
}

TEST_F(OverlayTest, AProtectedAreaThatCannotBeToldKeepsTheFrameEmpty) {
  Config cfg = Cfg();
  cfg.Protected = []() -> std::vector<Rect> { throw std::runtime_error("panel gone"); };
  auto ov = Overlay::Start(cfg);
  ASSERT_OK(ov);
  model_.Apply(Sid(1), Draw(100, 100, false, 1));
  ASSERT_TRUE(win_->Feed(Message::kTimer));
  const std::vector<Shape> frame = win_->Frame();
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(frame.back().kind, Kind::kErase);
  EXPECT_EQ(frame.back().rect, (overlaywin::Rect{0, 0, 1920, 1080}));
  (*ov)->Close();
}

TEST_F(OverlayTest, TheGateHidesAndBlocks) {
  StartOverlay();
  model_.Apply(Sid(1), Draw(100, 100, false));
  ASSERT_TRUE(win_->Feed(Message::kTimer));
  ASSERT_TRUE(win_->Visible());
  EXPECT_FALSE(model_.Blocked());

  struct Case {
    const char* name;
    std::function<void()> set, reset;
  };
  const Case cases[] = {
      {"suspended", [&] { suspended_ = true; }, [&] { suspended_ = false; }},
      {"protective", [&] { protective_ = true; }, [&] { protective_ = false; }},
      {"elevated foreground",
       [&] {
         win_->SetForeground({true, false, "/usr/bin/app", true, true});
       },
       [&] {
         win_->SetForeground({true, true, "", false, false});
       }},
      {"lock screen",
       [&] {
         win_->SetForeground({true, false, "/usr/bin/xsecurelock", true, false});
       },
       [&] {
         win_->SetForeground({true, true, "", false, false});
       }},
      {"windows unknown", [&] { win_->SetOwnWindows(base::Fail(base::Error::New("no tree"))); },
       [&] { win_->SetOwnWindows(std::vector<overlaywin::NativeWindow>{}); }},
  };
  for (const Case& c : cases) {
    c.set();
    ASSERT_TRUE(win_->Feed(Message::kTimer));
    EXPECT_FALSE(win_->Visible()) << c.name;
    EXPECT_TRUE(model_.Blocked()) << c.name;
    model_.Apply(Sid(1), Draw(100, 100, false));
    EXPECT_TRUE(model_.Strokes().empty()) << c.name;
    // Allowed again: the block lifts and new marks show.
    c.reset();
    Lift();
    EXPECT_FALSE(model_.Blocked()) << c.name;
    model_.Apply(Sid(1), Draw(100, 100, false));
    ASSERT_TRUE(win_->Feed(Message::kTimer));
    EXPECT_TRUE(win_->Visible()) << c.name;
  }
}

TEST_F(OverlayTest, IdleTicksProbeEveryThirdTick) {
  StartOverlay();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(win_->Feed(Message::kTimer));
  EXPECT_EQ(win_->ProbeCalls(), 3);  // ticks 1, 4 and 7
  EXPECT_EQ(win_->Presents(), 0);
  // With marks every tick asks the gate.
  model_.Apply(Sid(1), Draw(100, 100, false));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(win_->Feed(Message::kTimer));
  EXPECT_EQ(win_->ProbeCalls(), 5);
}

TEST_F(OverlayTest, SuppressBlocksAndHidesAtOnce) {
  StartOverlay();
  model_.Apply(Sid(1), Draw(100, 100, false));
  ASSERT_TRUE(win_->Feed(Message::kTimer));
  ASSERT_TRUE(win_->Visible());
  const auto t0 = std::chrono::steady_clock::now();
  ov_->Suppress();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
  EXPECT_FALSE(win_->Visible());
  EXPECT_TRUE(model_.Blocked());
  EXPECT_TRUE(model_.Strokes().empty());
}

TEST_F(OverlayTest, DisplayChangeBeyondTheLimitsHidesUntilMended) {
  StartOverlay();
  model_.Apply(Sid(1), Draw(100, 100, false));
  ASSERT_TRUE(win_->Feed(Message::kTimer));
  ASSERT_TRUE(win_->Visible());

  win_->SetDesktop(overlaywin::Rect{0, 0, 8193, 1080});
  ASSERT_TRUE(win_->Feed(Message::kDisplayChange));
  EXPECT_FALSE(win_->Visible());
  for (int i = 0; i < 4; ++i) {
    model_.Apply(Sid(1), Draw(100, 100, false));
    ASSERT_TRUE(win_->Feed(Message::kTimer));
    EXPECT_FALSE(win_->Visible());
    EXPECT_TRUE(model_.Blocked());
  }
  EXPECT_EQ(win_->BitmapSize(), (std::pair<int64_t, int64_t>{1920, 1080}));

  // Back within the limits, at a new size: a new bitmap, the window moved, drawing again.
  win_->SetDesktop(overlaywin::Rect{0, 0, 2560, 1440});
  ASSERT_TRUE(win_->Feed(Message::kDisplayChange));
  EXPECT_EQ(win_->BitmapSize(), (std::pair<int64_t, int64_t>{2560, 1440}));
  EXPECT_EQ(win_->Bounds(), (overlaywin::Rect{0, 0, 2560, 1440}));
  Lift();
  model_.Apply(Sid(1), Draw(100, 100, false));
  ASSERT_TRUE(win_->Feed(Message::kTimer));
  EXPECT_TRUE(win_->Visible());

  // An unchanged layout mends without a new bitmap.
  win_->SetDesktop(overlaywin::Rect{0, 0, 0, 0});
  ASSERT_TRUE(win_->Feed(Message::kDisplayChange));
  win_->SetDesktop(overlaywin::Rect{0, 0, 2560, 1440});
  ASSERT_TRUE(win_->Feed(Message::kDisplayChange));
  EXPECT_EQ(win_->BitmapSize(), (std::pair<int64_t, int64_t>{2560, 1440}));
  Lift();
  model_.Apply(Sid(1), Draw(100, 100, false));
  ASSERT_TRUE(win_->Feed(Message::kTimer));
  EXPECT_TRUE(win_->Visible());
}

TEST_F(OverlayTest, DisplayChangeThatLosesTheExclusionOrCannotMoveStaysBroken) {
  std::atomic<bool> excluded{true};
  Config cfg = Cfg();
  cfg.Exclude = [&](guard::Handle) {
    return std::pair{excluded.load() ? guard::AffinityResult::kAffinityExcluded
                                     : guard::AffinityResult::kAffinityFailed,
                     base::Error()};
  };
  auto ov = Overlay::Start(cfg);
  ASSERT_OK(ov);
  excluded = false;
  win_->SetDesktop(overlaywin::Rect{0, 0, 1280, 1024});
  ASSERT_TRUE(win_->Feed(Message::kDisplayChange));
  model_.Apply(Sid(1), Draw(100, 100, false));
  ASSERT_TRUE(win_->Feed(Message::kTimer));
  EXPECT_FALSE(win_->Visible());
  EXPECT_TRUE(model_.Blocked());

  excluded = true;
  win_->Fail(FakeWindow::Step::kMove, base::Error::New("no move"));
  win_->SetDesktop(overlaywin::Rect{0, 0, 1920, 1080});
  ASSERT_TRUE(win_->Feed(Message::kDisplayChange));
  ASSERT_TRUE(win_->Feed(Message::kTimer));
  EXPECT_TRUE(model_.Blocked());

  win_->Fail(FakeWindow::Step::kMove, base::Error());
  win_->SetDesktop(overlaywin::Rect{0, 0, 1600, 900});
  ASSERT_TRUE(win_->Feed(Message::kDisplayChange));
  Lift();
  EXPECT_FALSE(model_.Blocked());
  (*ov)->Close();
}

TEST_F(OverlayTest, ALostConnectionEndsTheThread) {
  StartOverlay();
  ASSERT_FALSE(win_->Feed(Message::kQuit));
  ov_->Close();
  EXPECT_EQ(ov_->Handle(), 0u);
  EXPECT_TRUE(win_->Destroyed());
  // The slot is free again.
  win_ = std::make_shared<FakeWindow>();
  auto again = Overlay::Start(Cfg());
  EXPECT_OK(again);
}

}  // namespace
}  // namespace kestrova::annotate
