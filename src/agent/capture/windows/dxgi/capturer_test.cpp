#include "agent/capture/windows/dxgi/capturer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "agent/capture/windows/dxgi/fake.h"
#include "agent/capture/windows/dxgi/shape.h"
#include "base/format.h"
#include "testing/error_matchers.h"

namespace kestrova::dxgi {
namespace {

using std::chrono::milliseconds;

TEST(CapturerMath, FrameIntervalModeAndTimeout) {
  EXPECT_EQ(frameIntervalOf(60, 1), base::Duration(16'666'666));
  EXPECT_EQ(frameIntervalOf(144, 1), base::Duration(6'944'444));
  EXPECT_EQ(frameIntervalOf(0, 0), milliseconds(17));
  EXPECT_EQ(frameIntervalOf(1000, 1), milliseconds(1));
  EXPECT_EQ(frameIntervalOf(10, 1), milliseconds(50));
  EXPECT_EQ(frameIntervalOf(1, 1), milliseconds(50));
  EXPECT_TRUE(modeFits(16384, 2160));
  EXPECT_FALSE(modeFits(16384, 2161));
  EXPECT_FALSE(modeFits(16385, 1));
  EXPECT_FALSE(modeFits(0, 1080));
  EXPECT_EQ(timeoutMillis(base::Duration::zero()), 0u);
  EXPECT_EQ(timeoutMillis(base::Duration(1)), 1u);
  EXPECT_EQ(timeoutMillis(milliseconds(50)), 50u);
  EXPECT_EQ(timeoutMillis(std::chrono::hours(24 * 100)), 4'294'967'294u);
}

// A capturer over the fake with a 64×48 mode.
struct FakeRig {
  std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
  std::unique_ptr<Capturer> cap;
  FakeRig(int w = 64, int h = 48) {
    script->desc = DuplDesc{w, h, 60, 1, 1};
    script->outputs = {{"fake", 0, "FAKE-1", 0, 0, w, h, true, 1}};
    script->picture.assign(static_cast<size_t>(w) * h * 4, 0);
    cap = New(Options{.Outputs = std::make_shared<FakeOutputs>(script)});
  }
  // Paints a rectangle of the fake picture (alpha byte left undefined, as displays do).
  void Paint(int x0, int y0, int x1, int y1, uint8_t v) {
    std::lock_guard lock(script->mu);
    const int w = script->desc.Width;
    for (int y = y0; y < y1; y++) {
      for (int x = x0; x < x1; x++) {
        uint8_t* p = &script->picture[4 * (static_cast<size_t>(y) * w + x)];
        p[0] = v;
        p[1] = static_cast<uint8_t>(v + 1);
        p[2] = static_cast<uint8_t>(v + 2);
        p[3] = 0x17;
      }
    }
  }
  void Present(std::vector<RECT> dirty, std::vector<MoveRect> moves = {}) {
    std::lock_guard lock(script->mu);
    FakeAcquire a;
    a.info.LastPresentTime = 1;
    a.dirty = std::move(dirty);
    a.moves = std::move(moves);
    script->acquires.push_back(std::move(a));
  }
  void Pointer(int x, int y, bool withShape) {
    std::lock_guard lock(script->mu);
    FakeAcquire a;
    a.info.LastMouseUpdateTime = 1;
    a.info.PointerPosition.x = x;
    a.info.PointerPosition.y = y;
    a.info.PointerPosition.Visible = true;
    if (withShape) {
      a.shape = PointerShapeInfo{kPointerColor, 4, 4, 16, 0, 0};
      a.shapeBytes.assign(64, 0);
      for (size_t i = 0; i < 64; i += 4) a.shapeBytes[i + 3] = 255;  // opaque black
      a.info.PointerShapeBufferSize = 64;
    }
    script->acquires.push_back(std::move(a));
  }
  base::Result<capture::FramePtr> Next(base::Duration timeout = milliseconds(20)) {
    return cap->Next(base::Context::Background(), timeout);
  }
  // Whether the frame equals the picture outside the painted cursor, alpha forced opaque.
  ::testing::AssertionResult Matches(const capture::Frame& f) {
    std::lock_guard lock(script->mu);
    capture::Rect skip;
    if (f.Cursor != nullptr && f.Cursor->Visible) skip = f.Cursor->Rect();
    for (int y = 0; y < f.H; y++) {
      for (int x = 0; x < f.W; x++) {
        if (capture::Rect{x, y, x + 1, y + 1}.Overlaps(skip)) continue;
        const uint8_t* a = &f.Pix[static_cast<size_t>(y) * f.Stride + 4 * x];
        const uint8_t* b = &script->picture[4 * (static_cast<size_t>(y) * f.W + x)];
        if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2] || a[3] != 255) {
          return ::testing::AssertionFailure() << "pixel " << x << "," << y << " differs";
        }
      }
    }
    return ::testing::AssertionSuccess();
  }
};

TEST(Capturer, NotStartedAndBadIndexes) {
  FakeRig rig;
  auto r = rig.Next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dxgi: not started: capture: unavailable");
  for (int i : {-1, 1}) {
    auto err = rig.cap->Start(i);
    EXPECT_EQ(err.Text(), base::Sprintf("dxgi: monitor %d of 1: capture: unavailable", i));
    EXPECT_THAT(err, testing::IsError(capture::ErrUnavailable));
  }
  EXPECT_FALSE(rig.Next());
  EXPECT_FALSE(rig.cap->Stop());
  EXPECT_FALSE(rig.cap->Stop());
}

TEST(Capturer, FirstFrameWholeThenDirtyRectangles) {
  FakeRig rig;
  rig.Paint(0, 0, 64, 48, 40);
  ASSERT_FALSE(rig.cap->Start(0));
  auto mons = rig.cap->Monitors();
  ASSERT_TRUE(mons);
  EXPECT_EQ((*mons)[0].Name, "FAKE-1");
  EXPECT_TRUE((*mons)[0].Primary);

  rig.Present({{0, 0, 4, 4}});
  auto f1 = rig.Next();
  ASSERT_TRUE(f1) << f1.error().Text();
  EXPECT_TRUE((*f1)->IsFull());
  EXPECT_TRUE(rig.Matches(**f1));
  f1->Release();

  // A move contributes its destination; an empty rectangle is skipped; reversed edges swap.
  rig.Paint(10, 10, 20, 20, 90);
  rig.Present({{20, 20, 10, 10}, {5, 5, 5, 9}}, {{0, 0, {30, 30, 34, 34}}});
  auto f2 = rig.Next();
  ASSERT_TRUE(f2) << f2.error().Text();
  EXPECT_EQ((*f2)->Dirty, (std::vector<capture::Rect>{{30, 30, 34, 34}, {10, 10, 20, 20}}));
  EXPECT_TRUE(rig.Matches(**f2));
  f2->Release();

  // Nothing new: no change, and a zero time-out does not wait.
  auto none = rig.Next(base::Duration::zero());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), capture::ErrNoChange);

  // 33 rectangles, or more data than the buffer holds, make a whole frame.
  std::vector<RECT> many;
  for (int i = 0; i < 33; i++) many.push_back({i, 0, i + 1, 1});
  rig.Present(many);
  auto f3 = rig.Next();
  ASSERT_TRUE(f3);
  EXPECT_TRUE((*f3)->IsFull());
  f3->Release();
  std::vector<RECT> exact(many.begin(), many.begin() + 32);
  rig.Present(exact);
  auto f4 = rig.Next();
  ASSERT_TRUE(f4);
  EXPECT_FALSE((*f4)->IsFull());
}

// Pool frames come back holding older pictures and painted cursors: whatever the order of
// releases, every frame handed out must equal the picture.
TEST(Capturer, ReusedFramesAlwaysMatchThePicture) {
  FakeRig rig;
  ASSERT_FALSE(rig.cap->Start(0));
  rig.Pointer(3, 3, true);
  rig.Present({});
  auto first = rig.Next();
  ASSERT_TRUE(first);
  EXPECT_TRUE(rig.Matches(**first));
  std::vector<capture::FramePtr> held;
  held.push_back(std::move(*first));
  uint32_t seed = 7;
  for (int step = 0; step < 60; step++) {
    seed = seed * 1103515245 + 12345;
    const int x = static_cast<int>((seed >> 8) % 56), y = static_cast<int>((seed >> 16) % 40);
    if (step % 3 == 0) {
      rig.Pointer(x, y, step % 9 == 0);
    } else {
      rig.Paint(x, y, x + 8, y + 8, static_cast<uint8_t>(step * 3));
      rig.Present({{x, y, x + 8, y + 8}});
    }
    // Keep up to two frames held, releasing in a shifting order.
    if (held.size() >= 2) {
      const size_t k = seed % held.size();
      held[k].Release();
      held.erase(held.begin() + static_cast<long>(k));
    }
    auto f = rig.Next();
    ASSERT_TRUE(f) << f.error().Text() << " at step " << step;
    ASSERT_TRUE(rig.Matches(**f)) << "step " << step;
    held.push_back(std::move(*f));
  }
}

TEST(Capturer, CursorSinkGetsMovesWithoutFrames) {
  FakeRig rig;
  std::vector<capture::CursorState> seen;
  rig.cap->SetCursorSink(
      [&](const capture::CursorState& s, const capture::Rect&) { seen.push_back(s); });
  ASSERT_FALSE(rig.cap->Start(0));
  rig.Pointer(5, 6, true);
  rig.Present({});
  auto f = rig.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Cursor, nullptr);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().X, 5);
  f->Release();
  rig.Pointer(9, 9, false);
  auto none = rig.Next(milliseconds(10));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), capture::ErrNoChange);
  EXPECT_EQ(seen.back().X, 9);
}

TEST(Capturer, TextureSizeMismatchReopensThenGivesUp) {
  FakeRig rig;
  ASSERT_FALSE(rig.cap->Start(0));
  {
    std::lock_guard lock(rig.script->mu);
    rig.script->mapWidth = 32;
  }
  for (int i = 0; i < 3; i++) {
    rig.Present({});
    auto r = rig.Next(milliseconds(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), capture::ErrNoChange) << r.error().Text();
  }
  EXPECT_EQ(rig.script->duplicateCalls, 4);  // reopened after each mismatch
  rig.Present({});
  auto r = rig.Next(milliseconds(5));
  ASSERT_FALSE(r);
  EXPECT_THAT(r, testing::IsError(capture::ErrUnavailable));
  EXPECT_EQ(r.error().Text(),
            "dxgi: desktop surface is not readable as BGRA8: desktop texture 32x48, mode 64x48 "
            "after 3 new duplications: capture: unavailable");
}

TEST(Capturer, AllFramesHeldGivesNoChangeAtTheDeadline) {
  FakeRig rig;
  ASSERT_FALSE(rig.cap->Start(0));
  std::vector<capture::FramePtr> held;
  for (int i = 0; i < 3; i++) {
    rig.Present({{0, 0, 1, 1}});
    auto f = rig.Next();
    ASSERT_TRUE(f);
    held.push_back(std::move(*f));
  }
  rig.Present({{0, 0, 2, 2}});
  const int before = rig.script->acquireCalls;
  auto r = rig.Next(milliseconds(20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), capture::ErrNoChange);
  EXPECT_EQ(rig.script->acquireCalls, before);  // nothing acquired while no frame is free
  held.clear();
  auto f = rig.Next();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->Dirty, (std::vector<capture::Rect>{{0, 0, 2, 2}}));
}

// A still screen costs one wait, not one every few milliseconds, when the duplication can be
// woken; the end of the caller's context ends that wait at once.
TEST(Capturer, AWakeableDuplicationIsWaitedOnOnceUntilTheContextEnds) {
  FakeRig rig;
  rig.script->wakeable = true;
  ASSERT_FALSE(rig.cap->Start(0));
  rig.Present({});
  auto first = rig.Next();
  ASSERT_TRUE(first);
  first->Release();
  const int before = rig.script->acquireCalls;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(200));
    cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = rig.cap->Next(ctx, std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - t0;
  canceller.join();
  EXPECT_THAT(r, testing::IsError(base::Canceled));
  EXPECT_LT(took, std::chrono::seconds(30));  // the wake, not the minute's time-out, ended it
  std::lock_guard lock(rig.script->mu);
  EXPECT_EQ(rig.script->acquireCalls - before, 1);
  EXPECT_EQ(rig.script->timeouts.back(), 60'000u);
  EXPECT_GE(rig.script->wakes, 1);
}

TEST(Capturer, DeviceLossAndDesktopSwitchAreReportedAndRecovered) {
  FakeRig rig;
  ASSERT_FALSE(rig.cap->Start(0));
  rig.Present({});
  auto f = rig.Next();
  ASSERT_TRUE(f);
  f->Release();
  rig.script->acquires.push_back(FakeAcquire{.result = DXGI_ERROR_DEVICE_REMOVED});
  auto r = rig.Next();
  ASSERT_FALSE(r);
  EXPECT_THAT(r, testing::IsError(capture::ErrDeviceLost));
  rig.Present({{0, 0, 1, 1}});
  f = rig.Next();
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_TRUE((*f)->IsFull());  // first frame of the new duplication
  f->Release();
  rig.script->acquires.push_back(FakeAcquire{.result = E_ACCESSDENIED});
  r = rig.Next();
  ASSERT_FALSE(r);
  EXPECT_THAT(r, testing::IsError(capture::ErrDesktopSwitched));
}

TEST(Capturer, RotatedOutputIsRefusedAtStart) {
  FakeRig rig;
  rig.script->desc.Rotation = 2;
  auto err = rig.cap->Start(0);
  EXPECT_EQ(err.Text(),
            "dxgi: start FAKE-1: dxgi: FAKE-1 rotation 2 is not supported: capture: unavailable");
  EXPECT_FALSE(rig.Next());
}

}  // namespace
}  // namespace kestrova::dxgi
