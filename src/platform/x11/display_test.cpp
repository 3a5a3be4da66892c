#include "platform/x11/display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/error.h"
#include "platform/x11/testwindow.h"
#include "platform/x11/xtest.h"

namespace kestrova::x11 {
namespace {

TEST(CursorPixels, PremultipliedToStraight) {
  struct Case {
    uint32_t argb;
    uint8_t b, g, r, a;
  } cases[] = {
      {0xFF102030, 0x30, 0x20, 0x10, 0xFF},  // opaque: unchanged
      {0x00000000, 0, 0, 0, 0},              // transparent
      {0x00FFFFFF, 0, 0, 0, 0},              // colour under zero alpha is dropped
      {0x80808080, 0xFF, 0xFF, 0xFF, 0x80},  // half-transparent white
      {0x80400000, 0, 0, 0x80, 0x80},        // half-transparent half-red: straight 0x80
      {0x40FF0000, 0, 0, 0xFF, 0x40},        // channel above alpha: clamped
      {0x01010101, 0xFF, 0xFF, 0xFF, 0x01},
  };
  for (const auto& c : cases) {
    uint32_t in[] = {c.argb};
    uint8_t out[4] = {};
    PremultipliedToStraightBGRA(in, out);
    EXPECT_EQ(out[0], c.b) << std::hex << c.argb;
    EXPECT_EQ(out[1], c.g) << std::hex << c.argb;
    EXPECT_EQ(out[2], c.r) << std::hex << c.argb;
    EXPECT_EQ(out[3], c.a) << std::hex << c.argb;
  }
}

TEST(CursorPixels, WordsKeepTheLow32BitsOfEachSlot) {
  const unsigned long slots[] = {0xFF00FF00ul, static_cast<unsigned long>(-1)};
  auto words = CursorWords(slots);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], 0xFF00FF00u);
  EXPECT_EQ(words[1], 0xFFFFFFFFu);
}

TEST(Display, OpenFailsClearlyForAMissingServer) {
  auto d = Display::Open(":4097");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "x11: cannot open display \":4097\"");
}

TEST(Display, ReportsTheFixtureScreen) {
  auto d = Display::Open();
  ASSERT_TRUE(d) << d.error().Text();
  auto mons = (*d)->Monitors();
  ASSERT_TRUE(mons) << mons.error().Text();
  ASSERT_EQ(mons->size(), 1u);
  EXPECT_EQ((*mons)[0].w, 1920);
  EXPECT_EQ((*mons)[0].h, 1080);
  EXPECT_EQ((*d)->RootSize(), std::make_pair(1920, 1080));
}

// Makes the private server's screen 1600x900 (a mode change, as a resolution switch would).
constexpr const char* kShrinkScreen =
    "xrandr --newmode kx 10 1600 1601 1602 1603 900 901 902 903 && "
    "xrandr --addmode screen kx && xrandr --output screen --mode kx --fb 1600x900";

// Waits until the grabber reports a change or the budget runs out.
GrabEvent WaitChange(ShmGrabber& g) {
  GrabEvent ev = GrabEvent::kTimeout;
  for (int i = 0; i < 20 && ev == GrabEvent::kTimeout; i++) ev = g.Wait(50);
  return ev;
}

// The first wait reports the whole area and where the pointer and cursor are; a test looks at
// what comes after it.
void settle(ShmGrabber& g) {
  ASSERT_EQ(g.Wait(0), GrabEvent::kChanged);
  g.ClearDamage();
  (void)g.TakeCursorChanged();
  (void)g.TakePointerMoved();
}

TEST(ShmGrabber, FirstWaitIsWholeThenDamageFollowsDrawing) {
  auto server = PrivateXServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto g = ShmGrabber::Open(100, 50, 800, 600);
  ASSERT_TRUE(g) << g.error().Text();
  ASSERT_EQ((*g)->Wait(0), GrabEvent::kChanged);
  ASSERT_EQ((*g)->Damage().size(), 1u);
  EXPECT_EQ((*g)->Damage()[0], (std::array<int, 4>{0, 0, 800, 600}));
  (*g)->ClearDamage();
  (void)(*g)->TakeCursorChanged();
  (void)(*g)->TakePointerMoved();

  auto w = TestWindow::Open(300, 250, 200, 100);
  ASSERT_TRUE(w) << w.error().Text();
  (*w)->Fill(10, 20, 64, 64, 0xFF0000);
  // Mapping and drawing arrive as damage; collect until the drawn square is covered.
  bool covered = false;
  for (int i = 0; i < 20 && !covered; i++) {
    if (WaitChange(**g) != GrabEvent::kChanged) continue;
    for (const auto& r : (*g)->Damage()) {
      covered = covered || (r[0] <= 210 && r[1] <= 220 && r[0] + r[2] >= 274 && r[1] + r[3] >= 284);
    }
  }
  EXPECT_TRUE(covered);
  ASSERT_FALSE((*g)->Grab());
  const uint8_t* px = (*g)->Pixels() + 230 * (*g)->Stride() + 4 * 220;  // inside the square
  EXPECT_EQ(px[0], 0);
  EXPECT_EQ(px[1], 0);
  EXPECT_EQ(px[2], 255);
}

// A still pointer must cost the server next to nothing while the grabber waits (an idle desktop is
// waited on for hours); a moving one is still reported, with where it went.
TEST(ShmGrabber, AStillPointerIsNotAskedForAndAMovedOneIsReported) {
  auto server = PrivateXServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto g = ShmGrabber::Open(0, 0, 640, 480);
  ASSERT_TRUE(g) << g.error().Text();
  ASSERT_NO_FATAL_FAILURE(settle(**g));

  const int64_t before = (*g)->PointerQueries();
  EXPECT_EQ((*g)->Wait(500), GrabEvent::kTimeout);
  // Polling at the display rate would have asked about 30 times; a still pointer is looked at
  // only now and then, for warps no device reports.
  EXPECT_LE((*g)->PointerQueries() - before, 8);

  auto inj = XTestInjection::Open();
  ASSERT_TRUE(inj) << inj.error().Text();
  const InputEvent move{.kind = InputEvent::Kind::kMotion, .x = 321, .y = 123};
  ASSERT_EQ((*inj)->Send({&move, 1}).first, 1u);
  bool moved = false;
  for (int i = 0; i < 20 && !moved; i++) {
    if ((*g)->Wait(2000) != GrabEvent::kChanged) continue;
    moved = (*g)->TakePointerMoved();
  }
  ASSERT_TRUE(moved);
  EXPECT_EQ((*g)->LastPointer().x, 321);
  EXPECT_EQ((*g)->LastPointer().y, 123);
}

// A still screen is waited on in one long wait; another thread ends it at once, and an interrupt
// that came between waits ends the next one.
TEST(ShmGrabber, InterruptEndsTheWaitInProgressOrTheNext) {
  auto server = PrivateXServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto g = ShmGrabber::Open(0, 0, 640, 480);
  ASSERT_TRUE(g) << g.error().Text();
  ASSERT_NO_FATAL_FAILURE(settle(**g));

  using Clock = std::chrono::steady_clock;
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (*g)->Interrupt();
  });
  auto t0 = Clock::now();
  EXPECT_EQ((*g)->Wait(60'000), GrabEvent::kTimeout);
  waker.join();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));

  (*g)->Interrupt();
  t0 = Clock::now();
  EXPECT_EQ((*g)->Wait(60'000), GrabEvent::kTimeout);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(30));
  // Spent: the next wait runs its course.
  t0 = Clock::now();
  EXPECT_EQ((*g)->Wait(300), GrabEvent::kTimeout);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(250));
}

TEST(ShmGrabber, RefusesAnAreaOutsideTheScreen) {
  auto g = ShmGrabber::Open(1900, 0, 100, 100);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "x11: grab area 100x100+1900+0 outside the 1920x1080 screen");
}

TEST(ShmGrabber, WithoutSharedMemoryFailsWithErrNoShmAndImageReaderStillWorks) {
  auto server = PrivateXServer::Start("x11-noshm");
  ASSERT_TRUE(server) << server.error().Text();
  auto g = ShmGrabber::Open(0, 0, 640, 480);
  ASSERT_FALSE(g);
  EXPECT_TRUE(base::Is(g.error(), ErrNoShm)) << g.error().Text();

  auto w = TestWindow::Open(10, 10, 50, 40);
  ASSERT_TRUE(w);
  (*w)->Fill(0, 0, 50, 40, 0x00FF00);
  auto r = ImageReader::Open();
  ASSERT_TRUE(r);
  std::vector<uint8_t> buf(4 * 60 * 60);
  ASSERT_FALSE((*r)->Read(0, 0, 60, 60, buf));
  const uint8_t* in = &buf[4 * (20 * 60 + 20)];
  EXPECT_EQ(in[0], 0);
  EXPECT_EQ(in[1], 255);
  EXPECT_EQ(in[2], 0);
  EXPECT_EQ(in[3], 255);
  EXPECT_EQ(buf[3], 255);  // the root outside the window is opaque too
}

TEST(ShmGrabber, ReportsALostConnectionWithoutEndingTheProcess) {
  auto server = PrivateXServer::Start();
  ASSERT_TRUE(server);
  auto g = ShmGrabber::Open(0, 0, 320, 200);
  ASSERT_TRUE(g) << g.error().Text();
  ASSERT_EQ((*g)->Wait(0), GrabEvent::kChanged);
  server->reset();  // the server goes away under the open connection
  GrabEvent ev = GrabEvent::kTimeout;
  for (int i = 0; i < 40 && ev != GrabEvent::kLost; i++) ev = (*g)->Wait(50);
  EXPECT_EQ(ev, GrabEvent::kLost);
  EXPECT_TRUE((*g)->Lost());
  EXPECT_TRUE((*g)->Grab());
}

TEST(ShmGrabber, ReportsAScreenSizeChange) {
  auto server = PrivateXServer::Start();
  ASSERT_TRUE(server);
  auto g = ShmGrabber::Open(0, 0, 320, 200);
  ASSERT_TRUE(g) << g.error().Text();
  ASSERT_EQ((*g)->Wait(0), GrabEvent::kChanged);
  ASSERT_EQ(RunCommand(kShrinkScreen), 0);
  GrabEvent ev = GrabEvent::kTimeout;
  for (int i = 0; i < 40 && ev != GrabEvent::kScreenChanged; i++) {
    ev = (*g)->Wait(50);
    (*g)->ClearDamage();
    (void)(*g)->TakeCursorChanged();
    (void)(*g)->TakePointerMoved();
  }
  EXPECT_EQ(ev, GrabEvent::kScreenChanged);
}

}  // namespace
}  // namespace kestrova::x11
