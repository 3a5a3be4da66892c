// The X11 overlay window's probes and message pump on an X server of the test's own.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "base/format.h"
#include "platform/overlaywin/window.h"
#include "platform/procinfo/procinfo.h"
#include "platform/x11/display.h"
#include "platform/x11/plainwindow.h"
#include "platform/x11/testwindow.h"
#include "testing/child_process.h"
#include "testing/error_matchers.h"

namespace kestrova::overlaywin {
namespace {

// A focused window of another process: prints its id and keeps it until killed.
KESTROVA_TEST_CHILD(focused_window) {
  auto w =
      x11::PlainWindow::Create(300, 300, 50, 50, true, 0, ::kestrova::testing::ChildArgs().at(0));
  if (!w) return 1;
  (*w)->Focus();
  std::cout << (*w)->id() << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

class X11WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = x11::PrivateXServer::Start();
    ASSERT_OK(s);
    server_ = std::move(*s);
    auto w = NewX11Window();
    ASSERT_OK(w);
    win_ = std::move(*w);
  }

  std::vector<uintptr_t> OwnHandles() {
    auto own = win_->OwnWindows();
    EXPECT_OK(own);
    std::vector<uintptr_t> out;
    if (own) {
      for (const NativeWindow& w : *own) out.push_back(w.Handle);
    }
    return out;
  }

  std::unique_ptr<x11::PrivateXServer> server_;
  std::unique_ptr<Window> win_;
};

TEST_F(X11WindowTest, OwnWindowsAreTheVisibleNotHiddenOnes) {
  auto desk = win_->VirtualDesktop();
  ASSERT_OK(desk);
  EXPECT_EQ(*desk, (Rect{0, 0, 1920, 1080}));
  ASSERT_OK(win_->Create(*desk));
  auto shown = x11::PlainWindow::Create(10, 20, 100, 50, true);
  ASSERT_OK(shown);
  auto unmapped = x11::PlainWindow::Create(10, 20, 100, 50, false);
  ASSERT_OK(unmapped);
  auto own = win_->OwnWindows();
  ASSERT_OK(own);
  ASSERT_EQ(own->size(), 1u);  // the overlay's own window is left out too
  EXPECT_EQ((*own)[0].Handle, (*shown)->id());
  EXPECT_TRUE((*own)[0].BoundsKnown);
  EXPECT_EQ((*own)[0].Bounds, (Rect{10, 20, 110, 70}));

  // A window the window manager hid no longer counts.
  ASSERT_EQ(x11::RunCommand(base::Sprintf("xprop -id %d -f _NET_WM_STATE 32a -set _NET_WM_STATE "
                                          "_NET_WM_STATE_HIDDEN",
                                          (*shown)->id())),
            0);
  EXPECT_TRUE(OwnHandles().empty());
  // A foreign window never does.
  auto foreign = ::kestrova::testing::ChildProcess::Start("focused_window", {server_->display()});
  ASSERT_FALSE(foreign.ReadLine().empty());
  EXPECT_TRUE(OwnHandles().empty());
}

TEST_F(X11WindowTest, ForegroundProcess) {
  // Nothing focused.
  Foreground fg = win_->ForegroundProcess();
  EXPECT_FALSE(fg.Known);

  auto own = x11::PlainWindow::Create(10, 20, 100, 50, true);
  ASSERT_OK(own);
  (*own)->Focus();
  fg = win_->ForegroundProcess();
  EXPECT_TRUE(fg.Known);
  EXPECT_TRUE(fg.Own);
  EXPECT_EQ(fg.Image, "");

  auto foreign = ::kestrova::testing::ChildProcess::Start("focused_window", {server_->display()});
  ASSERT_FALSE(foreign.ReadLine().empty());
  fg = win_->ForegroundProcess();
  EXPECT_TRUE(fg.Known);
  EXPECT_FALSE(fg.Own);
  auto self = procinfo::SelfExe();
  ASSERT_OK(self);
  EXPECT_EQ(fg.Image, *self);  // the child runs this test program
  EXPECT_TRUE(fg.ElevationKnown);
  EXPECT_FALSE(fg.Elevated);
}

TEST_F(X11WindowTest, TimerPostedMessagesAndDisplayChanges) {
  auto desk = win_->VirtualDesktop();
  ASSERT_OK(desk);
  ASSERT_OK(win_->Create(*desk));
  EXPECT_NE(win_->Handle(), 0u);
  ASSERT_OK(win_->SetOpacity(140));
  ASSERT_OK(win_->NewBitmap(desk->Width(), desk->Height()));
  ASSERT_OK(win_->StartTimer(base::milliseconds(5)));
  EXPECT_EQ(win_->Next(), Message::kTimer);

  std::thread poster([&] { EXPECT_OK(win_->Post(Message::kHide)); });
  poster.join();
  // Posted messages come before the timer.
  EXPECT_EQ(win_->Next(), Message::kHide);

  ASSERT_EQ(x11::RunCommand("xrandr --newmode kx 10 1600 1601 1602 1603 900 901 902 903 && "
                            "xrandr --addmode screen kx && "
                            "xrandr --output screen --mode kx --fb 1600x900"),
            0);
  Message m = win_->Next();
  while (m == Message::kTimer) m = win_->Next();
  EXPECT_EQ(m, Message::kDisplayChange);
  desk = win_->VirtualDesktop();
  ASSERT_OK(desk);
  EXPECT_EQ(*desk, (Rect{0, 0, 1600, 900}));
  EXPECT_OK(win_->Post(Message::kClose));
  EXPECT_EQ(win_->Next(), Message::kClose);
}

TEST_F(X11WindowTest, OnlyInkShowsAndAWindowShownAgainShowsNothingBeforeItsNextFrame) {
  auto reader = x11::ImageReader::Open();
  ASSERT_OK(reader);
  auto pixel = [&](int x, int y) {
    std::array<uint8_t, 4> bgra{};
    EXPECT_OK((*reader)->Read(x, y, 1, 1, bgra));
    return RGB(bgra[2], bgra[1], bgra[0]);
  };
  const ColorRef before = pixel(50, 50);
  auto desk = win_->VirtualDesktop();
  ASSERT_OK(desk);
  ASSERT_OK(win_->Create(*desk));
  ASSERT_OK(win_->NewBitmap(desk->Width(), desk->Height()));
  win_->Show();
  win_->Clear();
  const Point line[] = {{40, 50}, {60, 50}};
  ASSERT_TRUE(win_->Polyline(line, 4, RGB(143, 164, 99)));
  ASSERT_TRUE(win_->Disc({100, 100}, 4, RGB(37, 40, 32)));
  win_->Erase({55, 0, 100, 60});  // the line's right part
  ASSERT_OK(win_->Present());
  auto waitPixel = [&](int x, int y, ColorRef want) {
    for (int i = 0; i < 300 && pixel(x, y) != want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pixel(x, y) == want;
  };
  EXPECT_TRUE(waitPixel(50, 50, RGB(143, 164, 99)));
  EXPECT_EQ(pixel(100, 100), RGB(37, 40, 32));
  EXPECT_EQ(pixel(57, 50), before);
  EXPECT_EQ(pixel(50, 60), before);

  win_->Hide();  // waits for the server
  EXPECT_EQ(pixel(50, 50), before);
  win_->Show();
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(pixel(50, 50), before);
    EXPECT_EQ(pixel(100, 100), before);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
}  // namespace kestrova::overlaywin
