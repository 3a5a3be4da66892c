// The cursor pump on a real display server: the capturer's cursor reports and the system
// pointer reader together.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/capture/windows/gdi.h"
#include "agent/session/cursor.h"
#include "platform/png/png.h"
#include "platform/x11/testwindow.h"
#include "testing/error_matchers.h"

namespace kestrova::session {
namespace {

TEST(CursorOnX11, AWindowsOwnCursorGoesOutAsAShapeThenAPositionOnTheMonitor) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto win = x11::TestWindow::Open(300, 200, 200, 200);
  ASSERT_TRUE(win) << win.error().Text();
  (*win)->SetCursor(58);  // the cursor font's hand, over the window
  (*win)->MovePointer(350, 260);

  auto gdi = windows::NewGDI(windows::Options{});
  ASSERT_TRUE(gdi) << gdi.error().Text();
  ASSERT_OK((*gdi)->Start(0));

  std::vector<const kep::ControlMessage*> order;
  std::vector<kep::CtlCursorShape> shapes;
  std::vector<kep::CtlCursorPos> positions;
  auto send = [&](const base::Context&, const kep::ControlMessage& m) -> base::Error {
    if (auto* s = dynamic_cast<const kep::CtlCursorShape*>(&m)) shapes.push_back(*s);
    if (auto* p = dynamic_cast<const kep::CtlCursorPos*>(&m)) positions.push_back(*p);
    order.push_back(&m);
    return base::Error();
  };
  std::vector<kep::Feature> features{kep::Feature{"video.h264"}, kep::Feature{"cursor.v1"}};
  // No pointer in the configuration and none from the capturer: the system's reader polls.
  auto pump = setupCursor({.features = &features, .capturer = gdi->get(), .send = send});
  ASSERT_NE(pump, nullptr);
  (*gdi)->SetCursorSink(
      [&](const capture::CursorState& cs, const capture::Rect& mon) { pump->Observe(cs, mon); });

  auto frame = (*gdi)->Next(base::Context::Background(), std::chrono::milliseconds(500));
  ASSERT_TRUE(frame) << frame.error().Text();
  frame->Release();
  EXPECT_TRUE(pump->pollOnce());
  pump->flush(base::Context::Background());

  ASSERT_EQ(shapes.size(), 1u);
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(order.size(), 2u);
  EXPECT_GE(shapes[0].w, 1);
  EXPECT_LE(shapes[0].w, 256);
  auto img = png::DecodeRGBA(shapes[0].png);
  ASSERT_OK(img);
  EXPECT_EQ(img->w, shapes[0].w);
  EXPECT_EQ(img->h, shapes[0].h);
  bool opaque = false;
  for (size_t i = 3; i < img->rgba.size(); i += 4) opaque = opaque || img->rgba[i] == 255;
  EXPECT_TRUE(opaque) << "the hand has opaque pixels";
  EXPECT_EQ(positions[0].x, 350);
  EXPECT_EQ(positions[0].y, 260);
  EXPECT_TRUE(positions[0].visible);

  // A move seen by the poll alone goes out as a position only.
  (*win)->MovePointer(360, 270);
  EXPECT_TRUE(pump->pollOnce());
  pump->flush(base::Context::Background());  // waits out the flush spacing on the real clock
  ASSERT_EQ(positions.size(), 2u);
  EXPECT_EQ(shapes.size(), 1u);
  EXPECT_EQ(positions[1].x, 360);
  EXPECT_EQ(positions[1].y, 270);
  EXPECT_OK((*gdi)->Stop());
}

}  // namespace
}  // namespace kestrova::session
