#include "agent/capture/windows/monitors.h"

#include <gtest/gtest.h>

#include "platform/x11/display.h"
#include "platform/x11/testwindow.h"

namespace kestrova::windows {
namespace {

TEST(EnumMonitors, TheFixtureScreenIsOnePrimaryMonitor) {
  auto list = EnumMonitors();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  const auto& m = (*list)[0];
  EXPECT_EQ(m.Index, 0);
  EXPECT_EQ(m.Rect(), (capture::Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(m.ID, m.Name);
  EXPECT_FALSE(m.Name.empty());
  EXPECT_TRUE(m.Primary);  // a fresh server marks none primary
  EXPECT_EQ(m.Scale, 1.0);
}

TEST(EnumMonitors, SplitScreenListsThePrimaryFirst) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  ASSERT_EQ(x11::RunCommand("xrandr --setmonitor LEFT 960/254x1080/286+0+0 screen && "
                            "xrandr --setmonitor '*RIGHT' 960/254x1080/286+960+0 none"),
            0);
  auto list = EnumMonitors();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "RIGHT");
  EXPECT_TRUE((*list)[0].Primary);
  EXPECT_EQ((*list)[0].Rect(), (capture::Rect{960, 0, 1920, 1080}));
  EXPECT_EQ((*list)[1].Name, "LEFT");
  EXPECT_FALSE((*list)[1].Primary);
  EXPECT_EQ((*list)[1].Index, 1);

  // Without a primary mark the monitor at the origin becomes primary.
  ASSERT_EQ(x11::RunCommand("xrandr --delmonitor RIGHT && "
                            "xrandr --setmonitor RIGHT 960/254x1080/286+960+0 none"),
            0);
  list = EnumMonitors();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "LEFT");
  EXPECT_TRUE((*list)[0].Primary);
  EXPECT_FALSE((*list)[1].Primary);
}

TEST(EnumMonitors, ConfiguredScaleIsReported) {
  SetDisplayScale(1.5);
  auto list = EnumMonitors();
  SetDisplayScale(1);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].Scale, 1.5);
}

TEST(EnumMonitors, NoServerFails) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_TRUE(server);
  setenv("DISPLAY", ":4097", 1);
  auto list = EnumMonitors();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "enumerate monitors: x11: cannot open display \":4097\"");
}

TEST(Desktop, AwarenessAndInputDesktopSwitch) {
  EXPECT_TRUE(IsPerMonitorV2());
  EXPECT_FALSE(EnsurePerMonitorV2());
  EXPECT_FALSE(inputDesktopCapturable());
  SetInputDesktopAccessible(false);
  EXPECT_EQ(inputDesktopCapturable(), ErrInputDesktopNotAccessible);
  SetInputDesktopAccessible(true);
  EXPECT_FALSE(inputDesktopCapturable());
}

TEST(ExtractCursorShape, SizesAndPixels) {
  struct Case {
    int w, h;
    const char* err;
  } cases[] = {{1, 1, nullptr},
               {512, 512, nullptr},
               {600, 600, "cursor size 600x600 out of range"},
               {0, 10, "cursor size 0x10 out of range"},
               {10, 513, "cursor size 10x513 out of range"}};
  for (const auto& c : cases) {
    x11::CursorImage img;
    img.w = c.w;
    img.h = c.h;
    img.serial = 7;
    img.argb.assign(static_cast<size_t>(std::max(0, c.w * c.h)), 0x80400000u);
    auto shape = extractCursorShape(img);
    if (c.err) {
      ASSERT_FALSE(shape);
      EXPECT_EQ(shape.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(shape) << shape.error().Text();
    EXPECT_EQ((*shape)->W, c.w);
    EXPECT_EQ((*shape)->Pix[2], 0x80);  // straight red
    EXPECT_EQ((*shape)->Pix[3], 0x80);
    EXPECT_TRUE((*shape)->Invert.empty());
  }
}

TEST(CursorReader, ReadsADefinedCursorAsAStraightAlphaShape) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto win = x11::TestWindow::Open(100, 100, 200, 200);
  ASSERT_TRUE(win);
  (*win)->SetCursor(60);  // the hand of the cursor font
  cursorReader reader;
  auto r = reader.read();
  ASSERT_TRUE(r.visible);
  ASSERT_TRUE(r.shape);
  EXPECT_EQ(r.x, 105);
  EXPECT_EQ(r.y, 105);
  EXPECT_FALSE(r.shape->Validate());
  int opaque = 0;
  for (size_t i = 0; i < r.shape->Pix.size(); i += 4) {
    const uint8_t* p = &r.shape->Pix[i];
    if (p[3] == 0) {
      EXPECT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0);
    }
    opaque += p[3] == 255;
  }
  EXPECT_GT(opaque, 10);
  // The same image is not rebuilt; another one is.
  auto again = reader.read();
  EXPECT_EQ(again.shape, r.shape);
  (*win)->SetCursor(-1);
  auto other = reader.read();
  ASSERT_TRUE(other.shape);
  EXPECT_GT(other.shape->ID, r.shape->ID);
  EXPECT_EQ(other.shape->W, 2);
}

TEST(PointerReader, PollsThePointer) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_TRUE(server);
  auto win = x11::TestWindow::Open(0, 0, 10, 10);
  ASSERT_TRUE(win);
  (*win)->MovePointer(321, 123);
  auto reader = NewPointerReader();
  auto p = reader->Poll();
  EXPECT_TRUE(p.ok);
  EXPECT_TRUE(p.visible);
  EXPECT_EQ(p.pt.x, 321);
  EXPECT_EQ(p.pt.y, 123);
}

}  // namespace
}  // namespace kestrova::windows
