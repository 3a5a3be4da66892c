// The native injector and the tracker against a display server of the test's own.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "agent/guard/shield.h"
#include "agent/input/windows/native.h"
#include "platform/x11/display.h"
#include "platform/x11/eventwindow.h"
#include "platform/x11/plainwindow.h"
#include "platform/x11/testwindow.h"
#include "platform/x11/xtest.h"
#include "testing/error_matchers.h"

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
  Injector native(**facade, {});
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

// The probe of a protected window on a real display: while it has the focus and lies under the
// pointer, the injector's keys, text, clicks and moves never reach it, and the same input
// reaches a window beside it. What the facade sends unasked afterwards (as the person at the
// computer would type and click) marks the end of what the protected window received.
TEST(NativeOnDisplay, ProtectedWindowGetsNoneOfTheInjectedInput) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto facade = x11::XTestInjection::Open();
  ASSERT_TRUE(facade) << facade.error().Text();
  auto dpy = x11::Display::Open();
  ASSERT_TRUE(dpy);
  auto [w, h] = (*dpy)->RootSize();
  input::Monitor m;
  m.W = w, m.H = h;
  auto at = [&](int px, int py) {
    return std::pair<uint16_t, uint16_t>{static_cast<uint16_t>((px * 65535 + w - 2) / (w - 1)),
                                         static_cast<uint16_t>((py * 65535 + h - 2) / (h - 1))};
  };

  auto panel = x11::EventWindow::Open(300, 200, 200, 100);  // takes the focus
  ASSERT_TRUE(panel) << panel.error().Text();
  auto rules = std::make_shared<guard::InjectedInputShield>();
  rules->set({{(*panel)->Id(), guard::kKindPanel, guard::Rect{300, 200, 500, 300}}});
  auto native =
      NewNative(Shield{[rules](const winhook::KeyboardEvent& e) { return rules->Keyboard(e); },
                       [rules](const winhook::MouseEvent& e) { return rules->Mouse(e); }});
  ASSERT_TRUE(native) << native.error().Text();
  input::Tracker tracker(**native);

  // The pointer rests over the panel (put there by the person at the computer).
  const x11::InputEvent there[] = {{.kind = x11::InputEvent::Kind::kMotion, .x = 400, .y = 250}};
  ASSERT_EQ((*facade)->Send(there).first, 1u);
  EXPECT_THAT(tracker.Key(0x04, true, false), testing::IsError(ErrShielded));  // a
  EXPECT_FALSE(tracker.Key(0x04, false, false));
  EXPECT_THAT(tracker.Text("b"), testing::IsError(ErrShielded));
  EXPECT_THAT(tracker.MouseButton(0, true), testing::IsError(ErrShielded));
  EXPECT_FALSE(tracker.MouseButton(0, false));
  auto [px, py] = at(450, 280);
  EXPECT_THAT(tracker.MouseMove(m, px, py), testing::IsError(ErrShielded));
  auto pos = (*dpy)->Pointer();
  ASSERT_TRUE(pos);
  EXPECT_EQ(std::make_pair(pos->x, pos->y), std::make_pair(400, 250));
  EXPECT_EQ(rules->Blocked(), std::make_pair(uint64_t{2}, uint64_t{2}));
  // The person at the computer types and clicks on the panel.
  const x11::InputEvent own[] = {{.kind = x11::InputEvent::Kind::kChar, .code = 'z'},
                                 {.kind = x11::InputEvent::Kind::kButton, .code = 2, .down = true},
                                 {.kind = x11::InputEvent::Kind::kButton, .code = 2}};
  ASSERT_EQ((*facade)->Send(own).first, 3u);
  for (int i = 0; i < 200 && (*panel)->Clicks().empty(); ++i)
    (*panel)->Read(base::milliseconds(50));
  EXPECT_EQ((*panel)->Text(), "z");
  ASSERT_EQ((*panel)->Clicks().size(), 1u);
  EXPECT_EQ((*panel)->Clicks()[0].button, 2);

  // Beside the panel, with the focus on another window, the same input arrives.
  auto beside = x11::EventWindow::Open(20, 20, 200, 100);  // takes the focus
  ASSERT_TRUE(beside) << beside.error().Text();
  auto [bx, by] = at(100, 60);
  ASSERT_FALSE(tracker.MouseMove(m, bx, by));
  ASSERT_FALSE(tracker.MouseButton(0, true));
  ASSERT_FALSE(tracker.MouseButton(0, false));
  auto [cx, cy] = at(120, 70);
  ASSERT_FALSE(tracker.MouseMove(m, cx, cy));
  auto focus = (*facade)->Foreground();
  ASSERT_TRUE(focus);
  EXPECT_NE(*focus, (*panel)->Id());
  ASSERT_FALSE(tracker.Key(0x04, true, false));
  ASSERT_FALSE(tracker.Key(0x04, false, false));
  ASSERT_FALSE(tracker.Text("b"));
  for (int i = 0; i < 200 && (*beside)->Text().size() < 2; ++i)
    (*beside)->Read(base::milliseconds(50));
  EXPECT_EQ((*beside)->Text(), "ab");
  ASSERT_EQ((*beside)->Clicks().size(), 1u);
  EXPECT_EQ((*beside)->Clicks()[0].button, 1);
  EXPECT_EQ(rules->Blocked(), std::make_pair(uint64_t{2}, uint64_t{2}));
  EXPECT_FALSE(tracker.ReleaseAll());
}

// Without a window manager that names the active window, the window holding the focus is not
// always the protected one a key reaches: a frame may hold the focus, with the panel inside it
// under the pointer, or the focus may follow the pointer onto the panel. Either way the
// injector's keys and text never reach the panel, and they reach a plain window beside it.
TEST(NativeOnDisplay, InjectedKeysMissAPanelBehindAFrameOrAFocusFollowingThePointer) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto facade = x11::XTestInjection::Open();
  ASSERT_TRUE(facade) << facade.error().Text();
  auto pointerTo = [&](int x, int y) {
    const x11::InputEvent move[] = {{.kind = x11::InputEvent::Kind::kMotion, .x = x, .y = y}};
    ASSERT_EQ((*facade)->Send(move).first, 1u);
  };
  struct Case {
    const char* name;
    bool framed;  // else the focus follows the pointer
  } cases[] = {{"framed panel, frame focused", true}, {"focus following the pointer", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto beside = x11::EventWindow::Open(20, 20, 200, 100);
    ASSERT_TRUE(beside) << beside.error().Text();
    std::unique_ptr<x11::PlainWindow> frame;
    auto panel = x11::EventWindow::Open(300, 200, 200, 100);
    ASSERT_TRUE(panel) << panel.error().Text();
    if (c.framed) {
      auto f = x11::PlainWindow::Create(290, 170, 220, 140, true);
      ASSERT_TRUE(f) << f.error().Text();
      frame = std::move(*f);
      frame->Adopt((*panel)->Id(), 10, 30);  // back at (300,200)
      frame->Focus();
    } else {
      ASSERT_OK(x11::FocusFollowsPointer());
    }
    auto rules = std::make_shared<guard::InjectedInputShield>();
    rules->set({{(*panel)->Id(), guard::kKindPanel, guard::Rect{300, 200, 500, 300}}});
    Injector native(
        **facade,
        Shield{[rules](const winhook::KeyboardEvent& e) { return rules->Keyboard(e); }, nullptr});
    input::Tracker tracker(native);

    pointerTo(400, 250);  // over the panel, put there by the person at the computer
    EXPECT_THAT(tracker.Key(0x04, true, false), testing::IsError(ErrShielded));  // a
    EXPECT_FALSE(tracker.Key(0x04, false, false));
    EXPECT_THAT(tracker.Text("b"), testing::IsError(ErrShielded));
    // The person at the computer types on the panel: the end of what it received.
    const x11::InputEvent own[] = {{.kind = x11::InputEvent::Kind::kChar, .code = 'z'}};
    ASSERT_EQ((*facade)->Send(own).first, 1u);
    for (int i = 0; i < 200 && (*panel)->Text().empty(); ++i)
      (*panel)->Read(base::milliseconds(50));
    EXPECT_EQ((*panel)->Text(), "z");

    if (c.framed) (*beside)->Focus();
    pointerTo(100, 60);
    ASSERT_FALSE(tracker.Key(0x04, true, false));
    ASSERT_FALSE(tracker.Key(0x04, false, false));
    ASSERT_FALSE(tracker.Text("b"));
    for (int i = 0; i < 200 && (*beside)->Text().size() < 2; ++i)
      (*beside)->Read(base::milliseconds(50));
    EXPECT_EQ((*beside)->Text(), "ab");
    EXPECT_EQ(rules->Blocked(), std::make_pair(uint64_t{2}, uint64_t{0}));
    EXPECT_FALSE(tracker.ReleaseAll());
  }
}

}  // namespace
}  // namespace kestrova::windows
