// The overlay on a real X server of the test's own, its capture exclusion answered "excluded"
// (the display system has none of its own).
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "desktop/annotate/annotate.h"
#include "kep/control_overlay.h"
#include "platform/overlaywin/clickwindow.h"
#include "platform/x11/display.h"
#include "platform/x11/testwindow.h"
#include "platform/x11/xtest.h"
#include "testing/child_process.h"
#include "testing/error_matchers.h"

namespace kestrova::annotate {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kBelow = 0x204080;  // the colour of the window under the ink
constexpr int kWinX = 100, kWinY = 100;

// A window of another process in front, filled with kBelow: prints its id, then one line
// "x y" per click it receives.
KESTROVA_TEST_CHILD(click_window) {
  auto w = overlaywin::ClickWindow::Create(kWinX, kWinY, 400, 300, kBelow,
                                           ::kestrova::testing::ChildArgs().at(0));
  if (!w) return 1;
  (*w)->Focus();
  std::cout << (*w)->id() << std::endl;
  for (;;) {
    if (auto c = (*w)->WaitClick(base::seconds(1))) {
      std::cout << c->first << " " << c->second << std::endl;
    }
  }
}

consent::SessionID SidX11() {
  consent::SessionID s;
  s.bytes[0] = 1;
  return s;
}

kep::CtlOverlayDraw DrawMsgX11(int64_t px, int64_t py, bool cont, int64_t color) {
  kep::CtlOverlayDraw d;
  d.x = px * 65535 / 1919;
  d.y = py * 65535 / 1079;
  d.color = color;
  d.cont = cont;
  return d;
}

class OverlayX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = x11::PrivateXServer::Start();
    ASSERT_OK(s);
    server_ = std::move(*s);
    child_.emplace(::kestrova::testing::ChildProcess::Start("click_window", {server_->display()}));
    ASSERT_FALSE(child_->ReadLine().empty());
    auto r = x11::ImageReader::Open();
    ASSERT_OK(r);
    reader_ = std::move(*r);
    model_.SetEnabled(true);
    model_.SetGeometry([](int64_t m) -> std::optional<overlay::MonitorSize> {
      if (m != 0) return std::nullopt;
      return overlay::MonitorSize{1920, 1080};
    });
  }
  void TearDown() override {
    if (ov_) ov_->Close();
    if (child_) child_->Kill();
  }

  void StartOverlay() {
    Config c;
    c.Model = &model_;
    c.Monitors = [] { return std::vector<Rect>{{0, 0, 1920, 1080}}; };
    c.Suspended = [] { return false; };
    c.Protective = [] { return false; };
    c.Exclude = [](guard::Handle) {
      return std::pair{guard::AffinityResult::kAffinityExcluded, base::Error()};
    };
    auto ov = Overlay::Start(c);
    ASSERT_OK(ov);
    ov_ = std::move(*ov);
  }

  std::array<uint8_t, 3> Pixel(int x, int y) {
    std::array<uint8_t, 4> bgra{};
    EXPECT_OK(reader_->Read(x, y, 1, 1, bgra));
    return {bgra[2], bgra[1], bgra[0]};
  }

  // Waits (real time, at most 3 s) until the pixel at (x, y) has the colour.
  bool WaitPixel(int x, int y, std::array<uint8_t, 3> want) {
    const auto end = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < end) {
      if (Pixel(x, y) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<x11::PrivateXServer> server_;
  std::optional<::kestrova::testing::ChildProcess> child_;
  std::unique_ptr<x11::ImageReader> reader_;
  base::FakeClock clock_;
  overlay::Model model_{clock_};
  std::unique_ptr<Overlay> ov_;
};

constexpr std::array<uint8_t, 3> kInk{140, 68, 56};
constexpr std::array<uint8_t, 3> kBelowRGB{0x20, 0x40, 0x80};

TEST_F(OverlayX11Test, InkShowsOnlyWhereDrawnAndClicksGoThrough) {
  StartOverlay();
  ASSERT_TRUE(WaitPixel(200, 200, kBelowRGB));
  model_.Apply(SidX11(), DrawMsgX11(150, 200, false, 1));
  model_.Apply(SidX11(), DrawMsgX11(250, 200, true, 1));
  ASSERT_TRUE(WaitPixel(200, 200, kInk));
  // Beside the ink the window below shows through.
  EXPECT_EQ(Pixel(200, 220), kBelowRGB);
  EXPECT_EQ(Pixel(300, 200), kBelowRGB);

  // A click on the ink reaches the window below.
  auto inj = x11::XTestInjection::Open();
  ASSERT_OK(inj);
  const x11::InputEvent click[] = {
      {x11::InputEvent::Kind::kMotion, 0, false, 200, 200},
      {x11::InputEvent::Kind::kButton, 1, true, 0, 0},
      {x11::InputEvent::Kind::kButton, 1, false, 0, 0},
  };
  EXPECT_EQ((*inj)->Send(click).first, 3u);
  EXPECT_EQ(child_->ReadLine(), "100 100");

  // Suppress: the ink is gone when it returns. It waits for the overlay's thread to hide the
  // window, at most 100 ms; the server paints the window below itself, so one read tells. A
  // 100 ms clock started here would also count this thread's own wait for a core once the hide
  // is answered, and on a busy machine end before the first read.
  ASSERT_EQ(Pixel(200, 200), kInk);
  ov_->Suppress();
  EXPECT_EQ(Pixel(200, 200), kBelowRGB);
  // The marks went with the block (which the next tick lifts again: nothing here holds it).
  EXPECT_TRUE(model_.Strokes().empty());
}

// On the shared display: the window is never shown.
TEST(OverlayX11SharedTest, TheSystemExclusionRefusesTheOverlay) {
  base::FakeClock clock;
  overlay::Model model(clock);
  Config c;
  c.Model = &model;
  c.Monitors = [] { return std::vector<Rect>{{0, 0, 1920, 1080}}; };
  c.Suspended = [] { return false; };
  c.Protective = [] { return false; };
  auto ov = Overlay::Start(c);
  ASSERT_FALSE(ov);
  EXPECT_EQ(ov.error().Text(),
            "annotate: capture exclusion not verified (unsupported): no verification");
}

}  // namespace
}  // namespace kestrova::annotate
