#include "agent/capture/windows/gdi.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/x11/testwindow.h"

namespace kestrova::windows {
namespace {

using std::chrono::milliseconds;

TEST(GDI, OptionsAndIndexes) {
  EXPECT_EQ(NewGDI(Options{.PollInterval = milliseconds(-1)}).error().Text(),
            "gdi: negative interval in options");
  EXPECT_FALSE(NewGDI(Options{.LayoutCheckInterval = milliseconds(-1)}));
  auto g = NewGDI(Options{});
  ASSERT_TRUE(g);
  auto err = (*g)->Start(2);
  EXPECT_EQ(err.Text(), "gdi: monitor 2 of 1: capture: unavailable");
  auto r = (*g)->Next(base::Context::Background(), milliseconds(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "gdi: not started: capture: unavailable");
  EXPECT_EQ((*g)->Capabilities().DirtyRects, true);
}

struct Screen {
  std::unique_ptr<x11::PrivateXServer> server;
  std::unique_ptr<x11::TestWindow> win;
  std::unique_ptr<GDI> gdi;
  void Open(Options opts = {}) {
    auto s = x11::PrivateXServer::Start();
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);
    auto w = x11::TestWindow::Open(0, 0, 1920, 1080);
    ASSERT_TRUE(w);
    win = std::move(*w);
    win->MovePointer(1900, 1060);
    auto g = NewGDI(opts);
    ASSERT_TRUE(g);
    gdi = std::move(*g);
    ASSERT_FALSE(gdi->Start(0));
  }
  base::Result<capture::FramePtr> Next(base::Duration timeout = milliseconds(500)) {
    return gdi->Next(base::Context::Background(), timeout);
  }
};

TEST(GDI, WholeFirstThenTilesThenNoChange) {
  Screen s;
  ASSERT_NO_FATAL_FAILURE(s.Open());
  auto f1 = s.Next();
  ASSERT_TRUE(f1) << f1.error().Text();
  EXPECT_TRUE((*f1)->IsFull());
  f1->Release();

  s.win->Fill(130, 70, 40, 40, 0xFF0000);  // inside the tile at (128, 64)
  auto f2 = s.Next();
  ASSERT_TRUE(f2) << f2.error().Text();
  EXPECT_EQ((*f2)->Dirty, (std::vector<capture::Rect>{{128, 64, 192, 128}}));
  const uint8_t* p = &(*f2)->Pix[static_cast<size_t>(80) * (*f2)->Stride + 4 * 140];
  EXPECT_EQ(p[2], 255);
  EXPECT_EQ(p[3], 255);
  f2->Release();

  auto none = s.Next(milliseconds(100));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), capture::ErrNoChange);
  auto once = s.Next(base::Duration::zero());
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error(), capture::ErrNoChange);
}

TEST(GDI, ChangesWhileAllFramesAreHeldAreNotLost) {
  Screen s;
  ASSERT_NO_FATAL_FAILURE(s.Open());
  std::vector<capture::FramePtr> held;
  for (int i = 0; i < 3; i++) {
    s.win->Fill(i * 64, 0, 8, 8, 0x00FF00 + i);
    auto f = s.Next();
    ASSERT_TRUE(f) << f.error().Text();
    held.push_back(std::move(*f));
  }
  s.win->Fill(640, 320, 8, 8, 0x0000FF);
  auto r = s.Next(milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), capture::ErrNoChange);
  held.clear();
  auto f = s.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Dirty, (std::vector<capture::Rect>{{640, 320, 704, 384}}));
}

TEST(GDI, DesktopSwitchThenWholeFrame) {
  Screen s;
  ASSERT_NO_FATAL_FAILURE(s.Open());
  auto f = s.Next();
  ASSERT_TRUE(f);
  f->Release();
  SetInputDesktopAccessible(false);
  auto r = s.Next();
  SetInputDesktopAccessible(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), capture::ErrDesktopSwitched);
  f = s.Next();
  ASSERT_TRUE(f);
  EXPECT_TRUE((*f)->IsFull());
}

TEST(GDI, LayoutChangeIsReported) {
  base::FakeClock clock;
  Screen s;
  ASSERT_NO_FATAL_FAILURE(s.Open(Options{.Clock = &clock}));
  auto f = s.Next(base::Duration::zero());
  ASSERT_TRUE(f);
  f->Release();
  ASSERT_EQ(x11::RunCommand("xrandr --setmonitor LEFT 960/254x1080/286+0+0 screen && "
                            "xrandr --setmonitor RIGHT 960/254x1080/286+960+0 none"),
            0);
  auto r = s.Next(base::Duration::zero());  // before the check is due: nothing reported
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), capture::ErrNoChange);
  clock.Advance(std::chrono::seconds(2));
  r = s.Next(base::Duration::zero());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "gdi: monitor configuration changed: capture: unavailable");
}

TEST(Backends, DuplicationFirstPollingWithoutSharedMemory) {
  for (const char* kind : {"x11", "x11-noshm"}) {
    auto server = x11::PrivateXServer::Start(kind);
    ASSERT_TRUE(server) << server.error().Text();
    auto win = x11::TestWindow::Open(100, 100, 50, 50);
    ASSERT_TRUE(win);
    (*win)->Fill(0, 0, 50, 50, 0x123456);
    (*win)->MovePointer(1900, 1000);
    auto list = Backends();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Name, "dxgi");
    EXPECT_EQ(list[1].Name, "gdi");
    auto opened = capture::OpenFirst(list);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(opened->name, std::string(kind) == "x11" ? "dxgi" : "gdi");
    ASSERT_FALSE(opened->capturer->Start(0));
    base::Result<capture::FramePtr> f = base::Fail(capture::ErrNoChange);
    for (int i = 0; i < 10 && !f; i++) {
      f = opened->capturer->Next(base::Context::Background(), milliseconds(200));
    }
    ASSERT_TRUE(f) << f.error().Text();
    const uint8_t* p = &(*f)->Pix[static_cast<size_t>(120) * (*f)->Stride + 4 * 120];
    EXPECT_EQ(p[0], 0x56) << kind;
    EXPECT_EQ(p[1], 0x34) << kind;
    EXPECT_EQ(p[2], 0x12) << kind;
    EXPECT_EQ(p[3], 0xFF) << kind;
    f->Release();
    EXPECT_FALSE(opened->capturer->Stop());
  }
}

}  // namespace
}  // namespace kestrova::windows
