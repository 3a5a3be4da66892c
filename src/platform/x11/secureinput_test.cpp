#include "platform/x11/secureinput.h"

// gtest before Xlib, whose macros (None) clash with its names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/keysym.h>
// clang-format on

#include "platform/x11/inputwatch.h"
#include "platform/x11/testwindow.h"
#include "platform/x11/xtest.h"
#include "testing/error_matchers.h"

namespace kestrova::x11 {
namespace {

using ::testing::Contains;
using ::testing::Not;

int32_t Apart(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// The watchdog compares the server's input times with the tick count: both must run on one
// clock, and the keys held must be read back as the hook's virtual keys.
TEST(InputState, InputTimesShareTheTickClockAndHeldKeysAreRead) {
  auto server = PrivateXServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto state = InputState::Open();
  ASSERT_OK(state);
  auto inj = XTestInjection::Open();
  ASSERT_OK(inj);
  auto watch = InputWatch::Open();
  ASSERT_OK(watch);
  ASSERT_OK((*watch)->WatchKeys(true));

  ::Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const uint32_t five = XKeysymToKeycode(dpy, XK_5);
  const uint32_t pad7 = XKeysymToKeycode(dpy, XK_KP_7);
  XCloseDisplay(dpy);

  const InputEvent down[] = {{InputEvent::Kind::kKey, five, true},
                             {InputEvent::Kind::kKey, pad7, true}};
  ASSERT_EQ((*inj)->Send(down).first, 2u);
  auto seen = (*watch)->Next();
  ASSERT_OK(seen);
  EXPECT_LT(std::abs(Apart(seen->time, TickCount())), 1000);
  auto last = (*state)->LastInputTick();
  ASSERT_OK(last);
  EXPECT_LT(std::abs(Apart(*last, TickCount())), 1000);
  EXPECT_LT(std::abs(Apart(*last, seen->time)), 1000);

  auto keys = (*state)->KeysDown();
  ASSERT_OK(keys);
  EXPECT_THAT(*keys, Contains(0x35u));
  EXPECT_THAT(*keys, Contains(0x67u));  // a keypad digit whatever Num Lock says

  const InputEvent up[] = {{InputEvent::Kind::kKey, five, false},
                           {InputEvent::Kind::kKey, pad7, false}};
  ASSERT_EQ((*inj)->Send(up).first, 2u);
  keys = (*state)->KeysDown();
  ASSERT_OK(keys);
  EXPECT_THAT(*keys, Not(Contains(0x35u)));
  EXPECT_THAT(*keys, Not(Contains(0x67u)));
}

}  // namespace
}  // namespace kestrova::x11
