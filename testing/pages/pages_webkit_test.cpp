// The main window's page as users get it: drawn by the page engine of the GTK shell (no
// development switch) on the test display, with fake services of the names it calls. The test
// waits until the page has asked for what it shows and its picture has settled, keeps the
// picture as a screenshot in the build folder (testing/pages/screenshots/main-webkit.png) and
// checks that the page was really drawn, not left blank or showing the no-program notice.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "desktop/consentwin/consentwin.h"
#include "fsutil/fsutil.h"
#include "platform/png/png.h"
#include "platform/webview/core.h"
#include "platform/webview/gtk_app.h"
#include "platform/webview/pages.h"
#include "testing/error_matchers.h"
#include "testing/pages/pages_fakes_test.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// The toolkit's and the engine's libraries keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libfontconfig.so\nleak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libcairo.so\n"
         "leak:libpango\nleak:libharfbuzz.so\nleak:libgobject-2.0.so\nleak:libX11.so\n";
}

namespace kestrova::webview {
namespace {

using testfakes::Calls;
using testfakes::Recording;

constexpr int kWidth = 960;
constexpr int kHeight = 640;

// The window's pixels as RGBA, read from the X server (the test display has no compositor,
// so a mapped, unobscured window's contents are on the screen).
base::Result<png::Image> Grab(uint64_t window) {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return base::Fail(base::Error::New("cannot open the display"));
  XWindowAttributes a;
  png::Image out;
  if (XGetWindowAttributes(dpy, window, &a) != 0 && a.map_state == IsViewable) {
    XImage* img = XGetImage(dpy, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (img != nullptr) {
      out.w = a.width;
      out.h = a.height;
      out.rgba.resize(static_cast<size_t>(out.w) * out.h * 4);
      for (int y = 0; y < out.h; ++y) {
        for (int x = 0; x < out.w; ++x) {
          const unsigned long p = XGetPixel(img, x, y);
          uint8_t* d = &out.rgba[(static_cast<size_t>(y) * out.w + x) * 4];
          d[0] = static_cast<uint8_t>((p & img->red_mask) >> 16);
          d[1] = static_cast<uint8_t>((p & img->green_mask) >> 8);
          d[2] = static_cast<uint8_t>(p & img->blue_mask);
          d[3] = 255;
        }
      }
      XDestroyImage(img);
    }
  }
  XCloseDisplay(dpy);
  if (out.w == 0) return base::Fail(base::Error::New("the window is not viewable"));
  return out;
}

size_t Colours(const png::Image& img) {
  std::set<uint32_t> seen;
  for (size_t i = 0; i + 3 < img.rgba.size(); i += 4) {
    seen.insert(uint32_t{img.rgba[i]} << 16 | uint32_t{img.rgba[i + 1]} << 8 | img.rgba[i + 2]);
  }
  return seen.size();
}

class PagesWebkitTest : public ::testing::Test {
 protected:
  PagesWebkitTest() : env_({{"XDG_RUNTIME_DIR", runtime_.path().string()}}) {}

  testing::TempDir runtime_;
  testing::TempDir data_;
  testing::ScopedEnv env_;
};

TEST_F(PagesWebkitTest, TheMainWindowIsDrawnByThePageEngine) {
  Calls called;
  Service app;
  app.name = "/internal/desktop/app.App";
  app.methods.emplace_back("Edition", Recording(called, "Edition", R"("full")"));
  app.methods.emplace_back(
      "GetIdentity",
      Recording(called, "GetIdentity",
                R"({"enrolled":true,"id":"123456786","fingerprint":"SHA256:4f2a9c","certNotAfter":)"
                R"("2027-12-01T00:00:00Z","status":"online","version":"1.0.0"})"));
  Service host;
  host.name = "/internal/desktop/host.Service";
  host.methods.emplace_back("GetSettings", Recording(called, "GetSettings", testfakes::kSettings));
  host.methods.emplace_back("GetSystemLanguage", Recording(called, "GetSystemLanguage", R"("en")"));

  GtkConfig cfg;
  cfg.data_dir = data_.path() / "webview";
  cfg.assets = EmbeddedFileAssets(PageFiles());
  cfg.middleware = {consentwin::CSPMiddleware};
  auto shell = GtkApp::New(std::move(cfg));
  ASSERT_OK(shell);
  ASSERT_OK((*shell)->Bind(app));
  ASSERT_OK((*shell)->Bind(host));

  base::Result<png::Image> shot = base::Fail(base::Error::New("no picture taken"));
  size_t colours = 0;
  base::TaskGroup group;
  GtkApp* a = shell->get();
  group.Go([&, a](const base::Context&) {
    WindowOptions o;
    o.name = "main";
    o.title = "Kestrova";
    o.url = "/main.html";
    o.width = kWidth;
    o.height = kHeight;
    auto w = a->NewWindow(o);
    EXPECT_OK(w);
    // The page asks for the identity once it has started and drawn its face.
    if (w && called.Wait("GetIdentity")) {
      // Labelled with the language it is written in, so the engine offers no translation.
      auto lang =
          a->Evaluate(**w, "return document.documentElement.lang;", base::Context::Background());
      EXPECT_OK(lang);
      if (lang) {
        EXPECT_EQ(*lang, R"("en")");
      }
      // Settled: two pictures a moment apart are the same and show more than a plain fill.
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      base::Result<png::Image> last = base::Fail(base::Error::New("none"));
      while (std::chrono::steady_clock::now() < giveUp) {
        base::Result<png::Image> now = Grab((*w)->NativeHandle());
        if (now && last && now->rgba == last->rgba && Colours(*now) > 16) {
          shot = std::move(now);
          break;
        }
        last = std::move(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
    }
    a->Quit();
    return base::Error();
  });
  a->Run();
  ASSERT_OK(group.Wait());
  ASSERT_OK(shot) << "the page never settled into a drawn picture";
  EXPECT_EQ(shot->w, kWidth);
  EXPECT_EQ(shot->h, kHeight);
  colours = Colours(*shot);
  // Text with its edge smoothing, the side bar, the cards and the status dot: a drawn page
  // has many colours, a blank or single-message one a handful.
  EXPECT_GT(colours, 64u);
  std::printf("[ MEASURE  ] main window in the page engine: %zu colours\n", colours);

  auto encoded = png::EncodeRGBA(shot->w, shot->h, shot->rgba, 6);
  ASSERT_OK(encoded);
  const std::filesystem::path dir = KESTROVA_SCREENSHOT_DIR;
  std::filesystem::create_directories(dir);
  ASSERT_OK(fsutil::WriteFileAtomic(dir / "main-webkit.png", *encoded, 0644));
}

}  // namespace
}  // namespace kestrova::webview
