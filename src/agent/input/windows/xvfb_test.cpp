// The native injector and the tracker against a display server of the test's own.
#include <gtest/gtest.h>

#include "agent/input/windows/native.h"
#include "platform/x11/display.h"
#include "platform/x11/testwindow.h"
#include "platform/x11/xtest.h"

namespace kestrova::windows {
namespace {

TEST(NativeOnDisplay, MovesThePointerAndReleaseAllLeavesNothingHeld) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto facade = x11::XTestInjection::Open();
  ASSERT_TRUE(facade) << facade.error().Text();
  auto dpy = x11::Display::Open();
  ASSERT_TRUE(dpy);
  auto [w, h] = (*dpy)->RootSize();
  Injector native(**facade);
  input::Tracker tracker(native);

  input::Monitor m;
  m.W = w, m.H = h;
  ASSERT_FALSE(tracker.MouseMove(m, 65535, 32768));
  auto pos = (*dpy)->Pointer();
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->x, w - 1);
  EXPECT_EQ(pos->y, static_cast<int>(int64_t{32768} * (h - 1) / 65535));

  ASSERT_FALSE(tracker.Key(0x04, true, false));  // A
  ASSERT_FALSE(tracker.Key(0xE1, true, false));  // left Shift
  ASSERT_FALSE(tracker.Key(0x05, true, false));  // B
  ASSERT_FALSE(tracker.MouseButton(0, true));
  ASSERT_FALSE(tracker.MouseButton(2, true));
  ASSERT_FALSE(tracker.Text("\xd0\x96"));  // Ж, bound to a spare keycode
  auto held = (*facade)->Held();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->keycodes, (std::vector<int>{38, 50, 56}));
  EXPECT_EQ(held->buttons, (std::vector<int>{1, 2}));

  EXPECT_FALSE(tracker.ReleaseAll());
  held = (*facade)->Held();
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->keycodes.empty());
  EXPECT_TRUE(held->buttons.empty());
}

}  // namespace
}  // namespace kestrova::windows
