#include "platform/x11/xtest.h"

// GoogleTest goes before Xlib, whose macros clash with its names.
// clang-format off
#include <gtest/gtest.h>
// clang-format on

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "platform/x11/testwindow.h"

namespace kestrova::x11 {
namespace {

using Kind = InputEvent::Kind;

// A plain client window that takes the focus and logs the input it receives as text lines,
// keeping its view of the keymap current as a real application does.
class Listener {
 public:
  Listener() {
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_ == nullptr) return;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 100, 100, 200, 200, 0, CopyFromParent,
                         InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, win_);
    XSync(dpy_, False);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
  }
  ~Listener() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ != nullptr; }

  // Reads events until n lines were logged or nothing came for two seconds.
  std::vector<std::string> Read(size_t n) {
    std::vector<std::string> lines;
    while (lines.size() < n) {
      if (XPending(dpy_) == 0) {
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) break;
        XPending(dpy_);
        continue;
      }
      XEvent ev;
      XNextEvent(dpy_, &ev);
      switch (ev.type) {
        case MappingNotify:
          XRefreshKeyboardMapping(&ev.xmapping);
          break;
        case KeyPress:
        case KeyRelease: {
          KeySym sym = NoSymbol;
          char buf[8];
          XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
          lines.push_back(base::Sprintf("%s %#x state %d",
                                        ev.type == KeyPress ? "press" : "release", sym,
                                        ev.xkey.state & (ShiftMask | ControlMask)));
          break;
        }
        case ButtonPress:
        case ButtonRelease:
          lines.push_back(base::Sprintf("%s %d", ev.type == ButtonPress ? "bpress" : "brelease",
                                        ev.xbutton.button));
          break;
      }
    }
    return lines;
  }

 private:
  ::Display* dpy_ = nullptr;
  ::Window win_ = 0;
};

using Lines = std::vector<std::string>;

std::vector<InputEvent> Keys(std::initializer_list<std::pair<uint32_t, bool>> keys) {
  std::vector<InputEvent> out;
  for (auto [code, down] : keys) out.push_back({Kind::kKey, code, down});
  return out;
}

class XTestInjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = PrivateXServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    auto inj = XTestInjection::Open();
    ASSERT_TRUE(inj) << inj.error().Text();
    inj_ = std::move(*inj);
    listener_ = std::make_unique<Listener>();
    ASSERT_TRUE(listener_->ok());
    std::vector<InputEvent> into{{Kind::kMotion}};
    into[0].x = 150, into[0].y = 150;
    ASSERT_EQ(inj_->Send(into).first, 1u);
  }

  std::unique_ptr<PrivateXServer> server_;
  std::unique_ptr<XTestInjection> inj_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(XTestInjectionTest, KeysWithAModifierChordArrive) {
  // Keycodes are evdev codes + 8: a = 30, Shift_L = 42, Control_L = 29, c = 46.
  auto events = Keys({{38, true},
                      {38, false},
                      {50, true},
                      {38, true},
                      {38, false},
                      {50, false},
                      {37, true},
                      {54, true},
                      {54, false},
                      {37, false}});
  auto [n, err] = inj_->Send(events);
  EXPECT_EQ(n, events.size());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(listener_->Read(10),
            (Lines{"press 0x61 state 0", "release 0x61 state 0", "press 0xffe1 state 0",
                   "press 0x41 state 1", "release 0x41 state 1", "release 0xffe1 state 1",
                   "press 0xffe3 state 0", "press 0x63 state 4", "release 0x63 state 4",
                   "release 0xffe3 state 4"}));
}

TEST_F(XTestInjectionTest, ButtonsAndWheelClicksArrive) {
  std::vector<InputEvent> events;
  for (uint32_t b : {1u, 3u, 2u, 4u, 5u, 6u, 7u, 8u, 9u}) {
    events.push_back({Kind::kButton, b, true});
    events.push_back({Kind::kButton, b, false});
  }
  EXPECT_EQ(inj_->Send(events).first, events.size());
  Lines want;
  for (int b : {1, 3, 2, 4, 5, 6, 7, 8, 9}) {
    want.push_back(base::Sprintf("bpress %d", b));
    want.push_back(base::Sprintf("brelease %d", b));
  }
  EXPECT_EQ(listener_->Read(want.size()), want);
}

TEST_F(XTestInjectionTest, CharactersOffTheKeymapArriveAndTheMappingIsRestored) {
  // Ж and € are on no key of the default layout; b is typed with its own key.
  std::vector<InputEvent> events;
  for (uint32_t cp : {0x416u, 0x20ACu, 0x62u, 0x416u}) events.push_back({Kind::kChar, cp});
  auto [n, err] = inj_->Send(events);
  EXPECT_EQ(n, events.size());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(listener_->Read(8), (Lines{"press 0x1000416 state 0", "release 0x1000416 state 0",
                                       "press 0x10020ac state 0", "release 0x10020ac state 0",
                                       "press 0x62 state 0", "release 0x62 state 0",
                                       "press 0x1000416 state 0", "release 0x1000416 state 0"}));
  EXPECT_FALSE(inj_->Reset());
  // After the reset no key carries the bound symbols any more.
  ::Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  EXPECT_EQ(XKeysymToKeycode(dpy, 0x1000416), 0);
  EXPECT_EQ(XKeysymToKeycode(dpy, 0x10020AC), 0);
  XCloseDisplay(dpy);
}

TEST_F(XTestInjectionTest, MotionAndHeldInput) {
  std::vector<InputEvent> events{{Kind::kMotion}, {Kind::kKey, 38, true}, {Kind::kButton, 1, true}};
  events[0].x = 123, events[0].y = 77;
  EXPECT_EQ(inj_->Send(events).first, 3u);
  auto p = Display::Open();
  ASSERT_TRUE(p);
  auto pos = (*p)->Pointer();
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->x, 123);
  EXPECT_EQ(pos->y, 77);
  auto held = inj_->Held();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->keycodes, std::vector<int>{38});
  EXPECT_EQ(held->buttons, std::vector<int>{1});
  auto v = inj_->VirtualScreen();
  ASSERT_TRUE(v);
  auto [w, h] = (*p)->RootSize();
  EXPECT_EQ(*v, (std::array<int64_t, 4>{0, 0, w, h}));
}

}  // namespace
}  // namespace kestrova::x11
