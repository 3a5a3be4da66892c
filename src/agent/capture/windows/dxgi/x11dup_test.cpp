// The capturer on a real display server (a private one per test, so drawing and pointer moves
// of parallel tests never mix).
#include <gtest/gtest.h>

#include "agent/capture/windows/dxgi/capturer.h"
#include "platform/x11/testwindow.h"
#include "testing/error_matchers.h"

namespace kestrova::dxgi {
namespace {

using std::chrono::milliseconds;

// Calls Next until a frame arrives or about two seconds passed.
base::Result<capture::FramePtr> NextFrame(Capturer& cap) {
  base::Result<capture::FramePtr> r = base::Fail(capture::ErrNoChange);
  for (int i = 0; i < 20; i++) {
    r = cap.Next(base::Context::Background(), milliseconds(100));
    if (r || r.error() != capture::ErrNoChange) return r;
  }
  return r;
}

const uint8_t* PixelAt(const capture::Frame& f, int x, int y) {
  return &f.Pix[static_cast<size_t>(y) * f.Stride + 4 * static_cast<size_t>(x)];
}

TEST(X11Capturer, WholeFirstThenDirtyDrawingThenNoChange) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto win = x11::TestWindow::Open(200, 100, 400, 300);
  ASSERT_TRUE(win);
  (*win)->MovePointer(1500, 900);
  auto cap = New(Options{});
  auto mons = cap->Monitors();
  ASSERT_TRUE(mons) << mons.error().Text();
  ASSERT_EQ(mons->size(), 1u);
  ASSERT_FALSE(cap->Start(0));

  auto f1 = NextFrame(*cap);
  ASSERT_TRUE(f1) << f1.error().Text();
  EXPECT_EQ((*f1)->W, 1920);
  EXPECT_EQ((*f1)->H, 1080);
  EXPECT_TRUE((*f1)->IsFull());
  EXPECT_EQ(PixelAt(**f1, 0, 0)[3], 255);
  f1->Release();

  // Let the first damage settle, then draw one 64×64 square.
  while (NextFrame(*cap)) {
  }
  (*win)->Fill(40, 30, 64, 64, 0x2040FF);
  auto f2 = NextFrame(*cap);
  ASSERT_TRUE(f2) << f2.error().Text();
  ASSERT_FALSE((*f2)->IsFull());
  const capture::Rect square{240, 130, 304, 194};
  capture::Rect covered;
  for (const auto& r : (*f2)->Dirty) covered = covered.Union(r.Intersect(square));
  EXPECT_EQ(covered, square);
  const uint8_t* p = PixelAt(**f2, 260, 150);
  EXPECT_EQ(p[0], 0xFF);
  EXPECT_EQ(p[1], 0x40);
  EXPECT_EQ(p[2], 0x20);
  EXPECT_EQ(p[3], 0xFF);
  f2->Release();

  auto none = cap->Next(base::Context::Background(), milliseconds(100));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), capture::ErrNoChange);
  EXPECT_FALSE(cap->Stop());
}

TEST(X11Capturer, CursorIsPaintedOrSentToTheSink) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto win = x11::TestWindow::Open(100, 100, 300, 300);
  ASSERT_TRUE(win);
  (*win)->Fill(0, 0, 300, 300, 0xFFFFFF);
  (*win)->SetCursor(60);
  (*win)->MovePointer(250, 250);
  auto cap = New(Options{});
  ASSERT_FALSE(cap->Start(0));
  auto f = NextFrame(*cap);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_NE((*f)->Cursor, nullptr);
  EXPECT_TRUE((*f)->Cursor->Visible);
  EXPECT_EQ((*f)->Cursor->X, 250);
  EXPECT_EQ((*f)->Cursor->Y, 250);
  f->Release();

  std::vector<capture::CursorState> seen;
  cap->SetCursorSink(
      [&](const capture::CursorState& s, const capture::Rect&) { seen.push_back(s); });
  (*win)->MovePointer(200, 180);
  for (int i = 0; i < 20 && (seen.empty() || seen.back().X != 200); i++) {
    auto r = cap->Next(base::Context::Background(), milliseconds(100));
    if (r) {
      EXPECT_EQ((*r)->Cursor, nullptr);
    }
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().X, 200);
  EXPECT_EQ(seen.back().Y, 180);
  EXPECT_TRUE(seen.back().Shape);
}

TEST(X11Capturer, LostServerIsADeviceLoss) {
  auto server = x11::PrivateXServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto cap = New(Options{});
  ASSERT_FALSE(cap->Start(0));
  auto f = NextFrame(*cap);
  ASSERT_TRUE(f);
  f->Release();
  server->reset();
  base::Error err;
  for (int i = 0; i < 20; i++) {
    auto r = cap->Next(base::Context::Background(), milliseconds(100));
    if (!r && r.error() != capture::ErrNoChange) {
      err = r.error();
      break;
    }
  }
  EXPECT_THAT(err, testing::IsError(capture::ErrDeviceLost));
  EXPECT_FALSE(cap->Stop());
}

TEST(X11Capturer, NoSharedMemoryIsUnavailableAtOnce) {
  auto server = x11::PrivateXServer::Start("x11-noshm");
  ASSERT_TRUE(server) << server.error().Text();
  auto cap = New(Options{});
  auto err = cap->Start(0);
  EXPECT_THAT(err, testing::IsError(capture::ErrUnavailable));
  EXPECT_THAT(err, testing::IsError(x11::ErrNoShm));
}

}  // namespace
}  // namespace kestrova::dxgi
