#include "platform/x11/securebar.h"

// gtest before Xlib, whose macros (None) clash with its names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

#include <cstring>

#include "platform/x11/testwindow.h"
#include "testing/error_matchers.h"

namespace kestrova::x11 {
namespace {

using ::kestrova::testing::IsError;

const std::vector<BarRow> kTwoRows = {
    {"Kestrova: code ", "…", " — type it on the keyboard to allow remote control of this screen",
     false},
    {"Esc refuses. Do not type the code if someone asks you to over the phone.", "", "", true},
};

TEST(SecureBarLayout, ScalesWithTheDpiAndFitsTheScreen) {
  BarGeometry g = LayoutBar(144, 1920, 500, {false, true});
  EXPECT_EQ(g.height, 72);  // 12 + 33 + 27
  EXPECT_EQ(g.width, 930);
  EXPECT_EQ(g.x, (1920 - 930) / 2);
  EXPECT_EQ(g.y, 0);
  g = LayoutBar(96, 1920, 700, {false});
  EXPECT_EQ(g.width, 732);  // the text is wider than the minimum
  EXPECT_EQ(g.height, 30);
  g = LayoutBar(96, 500, 900, {false, true});
  EXPECT_EQ(g.width, 500);  // never wider than the screen
  EXPECT_EQ(g.x, 0);
}

// A connection of the test's own to the private server.
struct Peek {
  ::Display* dpy = XOpenDisplay(nullptr);
  ~Peek() {
    if (dpy != nullptr) XCloseDisplay(dpy);
  }
  void SetDpi(int dpi) {
    const std::string res = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
    XChangeProperty(dpy, DefaultRootWindow(dpy), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(res.data()),
                    static_cast<int>(res.size()));
    XSync(dpy, False);
  }
  // The top-level window under the root point (x, y) as the server picks it for input.
  ::Window Under(int x, int y) {
    XWarpPointer(dpy, None, DefaultRootWindow(dpy), 0, 0, 0, 0, x, y);
    XSync(dpy, False);
    ::Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return child;
  }
  uint32_t Pixel(int x, int y) {
    XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return 0xFFFFFFFF;
    const uint32_t p = static_cast<uint32_t>(XGetPixel(img, 0, 0)) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
  }
  XWindowAttributes Attributes(::Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy, w, &a);
    return a;
  }
};

TEST(SecureBar, ShowsOnTopPassesClicksAndClosesOnce) {
  auto server = PrivateXServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  Peek peek;
  ASSERT_NE(peek.dpy, nullptr);
  peek.SetDpi(144);
  auto below = TestWindow::Open(0, 0, 1200, 300);
  ASSERT_TRUE(below) << below.error().Text();
  (*below)->Fill(0, 0, 1200, 300, 0x0000FF);

  auto bar = SecureBar::Start(kTwoRows);
  ASSERT_OK(bar);
  EXPECT_EQ((*bar)->Dpi(), 144);
  const BarGeometry g = (*bar)->Geometry();
  EXPECT_EQ(g.height, 72);
  EXPECT_GE(g.width, 930);
  const int screen_w = DisplayWidth(peek.dpy, DefaultScreen(peek.dpy));
  EXPECT_EQ(g.x, (screen_w - g.width) / 2);
  const XWindowAttributes a = peek.Attributes((*bar)->Window());
  EXPECT_EQ(a.height, 72);
  EXPECT_EQ(a.width, g.width);
  EXPECT_EQ(a.map_state, IsViewable);
  EXPECT_TRUE(a.override_redirect);

  ASSERT_OK((*bar)->Show(kTwoRows, base::seconds(5)));
  // Painted: the frame and the background in their colours over the blue window.
  EXPECT_EQ(peek.Pixel(g.x, 0), 0x3A3E33u);
  EXPECT_EQ(peek.Pixel(g.x + 3, 3), 0x252820u);

  // A click on the bar lands on the window beneath.
  EXPECT_NE(peek.Under(g.x + 10, 10), (*bar)->Window());
  EXPECT_EQ(peek.Under(g.x + 10, 10), peek.Under(g.x + 10, 200));
  // The bar never holds the focus.
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(peek.dpy, &focus, &revert);
  EXPECT_NE(focus, (*bar)->Window());

  // A new text is acknowledged once painted; a shorter one keeps the minimum width.
  ASSERT_OK(
      (*bar)->Show({{"Kestrova: remote control — Ctrl+Alt+Shift+F12 stops it", "", "", false}},
                   base::seconds(5)));
  EXPECT_EQ((*bar)->Geometry().height, 12 + 33);
  EXPECT_EQ(peek.Attributes((*bar)->Window()).height, 45);
  EXPECT_THAT((*bar)->Show({{std::string("a\0b", 3), "", "", false}}, base::seconds(1)),
              ::testing::Property(&base::Error::Text, ::testing::StartsWith("indicator text: ")));

  EXPECT_THAT(SecureBar::Start(kTwoRows), IsError(ErrBarAlreadyShown));

  ASSERT_OK((*bar)->Close());
  EXPECT_TRUE((*bar)->Done().Done());
  ASSERT_OK((*bar)->Close());
  EXPECT_THAT((*bar)->Show(kTwoRows, base::seconds(1)), IsError(ErrBarGone));

  // Once closed, the process may show a bar again.
  auto again = SecureBar::Start(kTwoRows);
  ASSERT_OK(again);
  ASSERT_OK((*again)->Close());
}

TEST(SecureBar, ARejectedStartLeavesNoBar) {
  EXPECT_THAT(SecureBar::Start({{std::string("\0", 1), "", "", false}}).error().Text(),
              ::testing::StartsWith("indicator text: "));
  auto bad = SecureBar::Start(kTwoRows, ":4711");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), ::testing::StartsWith("indicator window: "));
}

}  // namespace
}  // namespace kestrova::x11
