// Which window the injected-key rules are told has the focus, on a display of the test's own
// without a window manager: frames are plain parent windows, clients carry WM_STATE.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// gtest before Xlib, whose macros (None) clash with its names.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

#include <string>
#include <vector>

#include "platform/x11/inputwatch.h"
#include "platform/x11/testwindow.h"
#include "platform/x11/xtest.h"
#include "testing/error_matchers.h"

namespace kestrova::x11 {
namespace {

class KeyTargetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = PrivateXServer::Start();
    ASSERT_OK(s);
    server_ = std::move(*s);
    auto inj = XTestInjection::Open();
    ASSERT_OK(inj);
    inj_ = std::move(*inj);
    auto w = InputWatch::Open();
    ASSERT_OK(w);
    watch_ = std::move(*w);
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    root_ = DefaultRootWindow(dpy_);
  }
  void TearDown() override {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }

  // A mapped window in parent at (x, y); a client window carries WM_STATE, as a window manager
  // leaves it on each window it manages.
  ::Window Make(::Window parent, int x, int y, int w, int h, bool client) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    const ::Window win =
        XCreateWindow(dpy_, parent, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                      CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &attrs);
    if (client) {
      const Atom wm_state = XInternAtom(dpy_, "WM_STATE", False);
      const unsigned long state[2] = {NormalState, 0};
      XChangeProperty(dpy_, win, wm_state, wm_state, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(state), 2);
    }
    XMapWindow(dpy_, win);
    return win;
  }

  std::unique_ptr<PrivateXServer> server_;
  std::unique_ptr<XTestInjection> inj_;
  std::unique_ptr<InputWatch> watch_;
  ::Display* dpy_ = nullptr;
  ::Window root_ = 0;
};

// The window a key goes to, taken to its client: a frame (focused itself or around the focused
// window) stands for the client inside it, and a focus that follows the pointer (PointerRoot, or
// the root window) for the client under the pointer. Where that client cannot be told the
// injector's answer fails, which refuses the key; the hook engine's answer is then none.
TEST_F(KeyTargetTest, TheFocusIsTakenToTheClientTheKeyReaches) {
  const ::Window beside = Make(root_, 20, 20, 200, 100, false);  // no window manager: no WM_STATE
  // A frame at (300,200) holding its client at (310,230)-(510,330), which has a subwindow of
  // its own at (310,230)-(360,280). The client was made on the root window and then framed, as
  // a window manager does.
  const ::Window frame = Make(root_, 300, 200, 240, 150, false);
  const ::Window client = Make(root_, 0, 0, 200, 100, true);
  XReparentWindow(dpy_, client, frame, 10, 30);
  XMapWindow(dpy_, client);
  const ::Window sub = Make(client, 0, 0, 50, 50, false);
  // A frame holding two clients: which one a key reaches cannot be told.
  const ::Window pair = Make(root_, 600, 200, 240, 150, false);
  Make(pair, 10, 10, 100, 100, true);
  Make(pair, 120, 10, 100, 100, true);
  XSync(dpy_, False);

  constexpr ::Window kFollows = PointerRoot;
  struct Case {
    const char* name;
    ::Window focus;
    int x, y;       // the pointer
    ::Window want;  // 0: no window
    bool unknown;   // the injector's answer fails
  } cases[] = {
      {"client inside its frame", client, 30, 30, client, false},
      {"frame, pointer outside it", frame, 30, 30, client, false},
      {"frame, pointer on its client", frame, 450, 300, client, false},
      {"frame, pointer on its edge", frame, 305, 205, client, false},
      {"client's subwindow", sub, 30, 30, client, false},
      {"window beside, pointer on the client", beside, 450, 300, beside, false},
      {"following the pointer, on the client's subwindow", kFollows, 320, 240, client, false},
      {"following the pointer, on the window beside", kFollows, 30, 30, beside, false},
      {"following the pointer, on no window", kFollows, 1000, 900, 0, false},
      {"root window, pointer on the client", root_, 450, 300, client, false},
      {"no focus", 0, 450, 300, 0, false},
      {"frame of two clients", pair, 30, 30, 0, true},
      {"following the pointer, on the frame of two clients", kFollows, 605, 205, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XSetInputFocus(dpy_, c.focus, RevertToPointerRoot, CurrentTime);
    XWarpPointer(dpy_, 0, root_, 0, 0, 0, 0, c.x, c.y);
    XSync(dpy_, False);
    auto got = inj_->Foreground();
    if (c.unknown) {
      EXPECT_THAT(got, testing::IsError(ErrFocusUnknown));
    } else {
      EXPECT_THAT(got, testing::HoldsValue(static_cast<uintptr_t>(c.want)));
    }
    EXPECT_EQ(watch_->Foreground(), static_cast<uintptr_t>(c.want));
  }
}

}  // namespace
}  // namespace kestrova::x11
