#include "agent/capture/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace kestrova::capture {
namespace {

using Rects = std::vector<Rect>;

TEST(PoolTest, NewPoolBounds) {
  struct Case {
    int w, h, n;
    std::string want_err;  // empty: accepted
  };
  const Case cases[] = {
      {64, 32, 1, "capture: pool size 1 outside 2..8"},
      {64, 32, 9, "capture: pool size 9 outside 2..8"},
      {64, 32, 0, "capture: pool size 0 outside 2..8"},
      {64, 32, 2, ""},
      {64, 32, 8, ""},
      {0, 32, 2, "capture: invalid pool frame size 0x32"},
      {64, -1, 2, "capture: invalid pool frame size 64x-1"},
      // The size is checked before the count.
      {0, 0, 1, "capture: invalid pool frame size 0x0"},
      {16385, 16384, 2, "capture: pool frame size 16385x16384 too large"},
      {1, (1 << 28) + 1, 2, "capture: pool frame size 1x268435457 too large"},
      // Exactly 2^28 pixels, the largest frame allowed.
      {16384, 16384, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " n=" << c.n);
    auto pool = NewPool(c.w, c.h, c.n, 0);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(pool.has_value());
      EXPECT_EQ(pool.error().Text(), c.want_err);
      continue;
    }
    ASSERT_TRUE(pool.has_value()) << pool.error().Text();
    EXPECT_EQ((*pool)->Size(), std::make_pair(c.w, c.h));
    EXPECT_EQ((*pool)->Available(), c.n);
    FramePtr f = (*pool)->TryAcquire();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->W, c.w);
    EXPECT_EQ(f->H, c.h);
    EXPECT_EQ(f->Stride, 4 * c.w);
    ASSERT_EQ(f->Pix.size(), size_t{4} * c.w * c.h);
    // Both ends of the buffer are real, zeroed memory (touching them costs two pages even for
    // the 1 GiB frame, whose other pages stay untouched).
    EXPECT_EQ(f->Pix.front(), 0);
    EXPECT_EQ(f->Pix.back(), 0);
    f->Pix.front() = 1;
    f->Pix.back() = 1;
    EXPECT_EQ(f->DirtyCapacity(), kDefaultMaxDirty);
  }
}

TEST(PoolTest, DirtyCapacityFollowsMaxDirty) {
  for (int max_dirty : {-3, 0, 1, 5}) {
    auto pool = NewPool(8, 8, 2, max_dirty);
    ASSERT_TRUE(pool.has_value());
    FramePtr f = (*pool)->TryAcquire();
    EXPECT_EQ(f->DirtyCapacity(), max_dirty <= 0 ? kDefaultMaxDirty : max_dirty);
  }
}

TEST(PoolTest, AcquireReleaseAndDoubleRelease) {
  auto pool = *NewPool(16, 8, 3, 4);
  FramePtr a = pool->TryAcquire();
  FramePtr b = pool->TryAcquire();
  FramePtr c = pool->TryAcquire();
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(b.get(), c.get());
  EXPECT_EQ(pool->Available(), 0);
  EXPECT_FALSE(pool->TryAcquire());

  b.Release();
  EXPECT_FALSE(b);
  EXPECT_EQ(pool->Available(), 1);
  b.Release();  // second release: nothing
  EXPECT_EQ(pool->Available(), 1);

  // A moved-from handle holds nothing; the frame goes back once, when its new holder drops it.
  FramePtr moved = std::move(a);
  a.Release();
  EXPECT_EQ(pool->Available(), 1);
  { FramePtr gone = std::move(moved); }
  EXPECT_EQ(pool->Available(), 2);

  // Assigning over a held frame gives the old one back.
  FramePtr d = pool->TryAcquire();
  EXPECT_EQ(pool->Available(), 1);
  d = std::move(c);
  EXPECT_EQ(pool->Available(), 2);
}

TEST(PoolTest, ReacquiredFrameIsResetButKeepsPixels) {
  auto pool = *NewPool(8, 8, 2, 4);
  Frame* first;
  {
    FramePtr f = pool->TryAcquire();
    first = f.get();
    f->Pix[5] = 77;
    f->AddDirty(Rect{0, 0, 2, 2});
    auto shape = std::make_shared<CursorShape>();
    f->SetCursor(CursorState{true, 3, 4, shape});
    f->CapturedAt = base::FromUnixMilli(1234);
  }
  // The ring hands frames out in order: take the other one first.
  FramePtr other = pool->TryAcquire();
  FramePtr again = pool->TryAcquire();
  ASSERT_EQ(again.get(), first);
  EXPECT_TRUE(again->Dirty.empty());
  EXPECT_EQ(again->Cursor, nullptr);
  EXPECT_EQ(again->CapturedAt, base::Time{});
  EXPECT_EQ(again->Pix[5], 77);
  EXPECT_EQ(again->DirtyCapacity(), 4);
}

TEST(PoolTest, HeldFrameOutlivesItsPool) {
  FramePtr f;
  {
    auto pool = *NewPool(8, 8, 2, 0);
    f = pool->TryAcquire();
  }
  // The capturer dropped its pool; the frame stays readable and releases into the old pool.
  f->Pix[0] = 1;
  f->AddDirty(Rect{0, 0, 1, 1});
  f.Release();
  EXPECT_FALSE(f);
}

TEST(PoolTest, AcquireWaitsForReleaseOrContext) {
  auto pool = *NewPool(8, 8, 2, 0);
  FramePtr a = pool->TryAcquire();
  FramePtr b = pool->TryAcquire();

  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    auto got = pool->Acquire(ctx);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), base::Canceled));
  }
  {
    // Cancelled from another task while waiting (or before the wait starts: same answer).
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::jthread canceller([cancel = cancel] { cancel(); });
    auto got = pool->Acquire(ctx);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), base::Canceled));
  }
  {
    // A release from another task hands the frame to the waiter.
    Frame* released = a.get();
    std::jthread releaser([&a] { a.Release(); });
    auto got = pool->Acquire(base::Context::Background());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->get(), released);
  }
  EXPECT_EQ(pool->Available(), 1);  // the acquired frame went back when got was dropped
  // A free frame wins even over an ended context.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(pool->Acquire(ctx).has_value());
}

TEST(PoolTest, ConcurrentAcquireReleaseKeepsEveryFrame) {
  auto pool = *NewPool(4, 4, 3, 0);
  std::vector<std::jthread> workers;
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&pool] {
      for (int i = 0; i < 500; ++i) {
        auto f = pool->Acquire(base::Context::Background());
        ASSERT_TRUE(f.has_value());
        (*f)->Pix[0]++;  // one holder at a time: ASan/TSan-friendly exclusive use
        f->Release();
      }
    });
  }
  workers.clear();
  EXPECT_EQ(pool->Available(), 3);
}

// ---- AddDirty ----

struct DirtyCase {
  const char* name;
  Rects adds;
  Rects want;
};

TEST(AddDirtyTest, MergeSequences) {
  const DirtyCase cases[] = {
      {"outside the frame", {{200, 0, 210, 10}, {-20, -20, -1, -1}}, {}},
      {"partly outside is clipped", {{90, 40, 120, 60}}, {{90, 40, 100, 50}}},
      {"empty rectangle ignored", {{5, 5, 5, 9}, {7, 3, 6, 4}}, {}},
      {"touching vertically joins", {{0, 0, 10, 10}, {0, 10, 10, 20}}, {{0, 0, 10, 20}}},
      {"touching horizontally joins", {{0, 0, 10, 10}, {10, 0, 20, 10}}, {{0, 0, 20, 10}}},
      {"gap keeps both", {{0, 0, 10, 10}, {0, 11, 10, 20}}, {{0, 0, 10, 10}, {0, 11, 10, 20}}},
      {"merge is not repeated",
       {{0, 0, 10, 10}, {20, 0, 30, 10}, {5, 0, 25, 10}},
       {{0, 0, 25, 10}, {20, 0, 30, 10}}},
      {"inside an existing one", {{0, 0, 20, 20}, {5, 5, 10, 10}}, {{0, 0, 20, 20}}},
      {"covering replaces and compacts in order",
       {{0, 0, 5, 5}, {50, 40, 60, 50}, {10, 10, 15, 15}, {0, 0, 20, 20}},
       {{0, 0, 20, 20}, {50, 40, 60, 50}}},
      {"full frame swallows all",
       {{0, 0, 5, 5}, {50, 40, 60, 50}, {10, 10, 15, 15}, {0, 0, 100, 50}},
       {{0, 0, 100, 50}}},
      {"overlapping unaligned are kept",
       {{0, 0, 10, 10}, {5, 5, 15, 15}},
       {{0, 0, 10, 10}, {5, 5, 15, 15}}},
  };
  for (const DirtyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f(100, 50, 32);
    for (const Rect& r : c.adds) f.AddDirty(r);
    EXPECT_EQ(f.Dirty, c.want);
  }
}

TEST(AddDirtyTest, FullFrameRectangleIsNotIsFull) {
  Frame f(100, 50, 32);
  EXPECT_TRUE(f.IsFull());
  f.AddDirty(Rect{1, 1, 2, 2});
  f.AddDirty(Rect{-10, -10, 500, 500});
  EXPECT_EQ(f.Dirty, (Rects{{0, 0, 100, 50}}));
  EXPECT_FALSE(f.IsFull());
}

TEST(AddDirtyTest, OverflowCollapsesWithoutGrowing) {
  auto pool = *NewPool(400, 400, 2, 0);
  FramePtr f = pool->TryAcquire();
  // 32 rectangles on a diagonal: none lies in, covers or lines up with another.
  for (int i = 0; i < 32; ++i) f->AddDirty(Rect{i * 10, i * 10, i * 10 + 5, i * 10 + 5});
  ASSERT_EQ(f->Dirty.size(), 32u);
  const Rect* storage = f->Dirty.data();
  f->AddDirty(Rect{395, 2, 398, 4});
  EXPECT_EQ(f->Dirty, (Rects{{0, 0, 398, 315}}));
  EXPECT_EQ(f->Dirty.data(), storage);  // the list never reallocated
  EXPECT_EQ(f->Dirty.capacity(), 32u);
}

TEST(AddDirtyTest, SmallAndZeroCapacity) {
  {
    auto pool = *NewPool(100, 100, 2, 2);
    FramePtr f = pool->TryAcquire();
    f->AddDirty(Rect{0, 0, 1, 1});
    f->AddDirty(Rect{50, 50, 51, 51});
    f->AddDirty(Rect{90, 10, 91, 11});
    EXPECT_EQ(f->Dirty, (Rects{{0, 0, 91, 51}}));
    // Room again only after a collapse leaves one: the next unrelated one is appended.
    f->AddDirty(Rect{95, 95, 96, 96});
    EXPECT_EQ(f->Dirty, (Rects{{0, 0, 91, 51}, {95, 95, 96, 96}}));
  }
  {
    // A frame made without any capacity still keeps one bounding rectangle.
    Frame f(100, 100, 0);
    f.AddDirty(Rect{0, 0, 1, 1});
    EXPECT_EQ(f.Dirty, (Rects{{0, 0, 1, 1}}));
    f.AddDirty(Rect{50, 50, 51, 51});
    EXPECT_EQ(f.Dirty, (Rects{{0, 0, 51, 51}}));
  }
}

// ---- DiffTiles ----

struct Picture {
  int w, h, stride;
  std::vector<uint8_t> pix;
  Picture(int w, int h, int stride) : w(w), h(h), stride(stride), pix(size_t(stride) * h, 9) {}
  void Touch(int x, int y) { pix[size_t(y) * stride + 4 * size_t(x) + 1] ^= 0x40; }
};

TEST(DiffTilesTest, ChangedTiles) {
  struct Case {
    const char* name;
    int w, h, stride;
    std::vector<std::pair<int, int>> changed;
    Rects want;
  };
  const Case cases[] = {
      {"identical", 200, 100, 800, {}, {}},
      {"one pixel in the clipped last band", 200, 100, 800, {{130, 70}}, {{128, 64, 192, 100}}},
      {"run of neighbouring tiles", 200, 100, 800, {{10, 5}, {70, 60}}, {{0, 0, 128, 64}}},
      {"run open at the band's end", 200, 100, 800, {{199, 0}}, {{192, 0, 200, 64}}},
      {"same columns in two bands join", 200, 100, 800, {{10, 10}, {20, 99}}, {{0, 0, 64, 100}}},
      {"two runs in one band",
       200,
       100,
       800,
       {{1, 1}, {150, 1}},
       {{0, 0, 64, 64}, {128, 0, 192, 64}}},
      {"row padding is not compared", 100, 70, 512, {}, {}},
      {"padded rows", 100, 70, 512, {{99, 69}}, {{64, 64, 100, 70}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture prev(c.w, c.h, c.stride);
    Picture cur(c.w, c.h, c.stride);
    for (auto [x, y] : c.changed) cur.Touch(x, y);
    if (c.stride > 4 * c.w) cur.pix[size_t(c.stride) - 1] ^= 0xff;  // padding differs
    Frame f(c.w, c.h, 32);
    EXPECT_EQ(DiffTiles(prev.pix, cur.pix, c.w, c.h, c.stride, f), !c.want.empty());
    EXPECT_EQ(f.Dirty, c.want);
  }
}

TEST(DiffTilesTest, DegenerateInput) {
  Frame f(10, 10, 32);
  std::vector<uint8_t> buf(400);
  EXPECT_FALSE(DiffTiles(buf, buf, 0, 10, 40, f));
  EXPECT_FALSE(DiffTiles(buf, buf, 10, 0, 40, f));
  EXPECT_TRUE(f.Dirty.empty());
  // Buffers too short for the claimed layout are not read; the whole area counts as changed.
  std::vector<uint8_t> short_buf(399);
  EXPECT_TRUE(DiffTiles(buf, short_buf, 10, 10, 40, f));
  EXPECT_EQ(f.Dirty, (Rects{{0, 0, 10, 10}}));
  Frame g(10, 10, 32);
  EXPECT_TRUE(DiffTiles(buf, buf, 10, 10, 36, g));  // stride shorter than a row
  EXPECT_EQ(g.Dirty, (Rects{{0, 0, 10, 10}}));
}

TEST(FrameTest, StandaloneFrame) {
  Frame f(3, 2, 4);
  EXPECT_EQ(f.Stride, 12);
  EXPECT_EQ(f.Pix.size(), 24u);
  EXPECT_TRUE(std::all_of(f.Pix.begin(), f.Pix.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(f.Bounds(), (Rect{0, 0, 3, 2}));
  // Too large for any frame: stays empty instead of claiming pixels it does not have.
  Frame huge(1 << 20, 1 << 20, 4);
  EXPECT_EQ(huge.W, 0);
  EXPECT_TRUE(huge.Pix.empty());
  // A frame outside a pool can be handed out and released like a pool frame.
  FramePtr p(std::make_unique<Frame>(4, 4, 1));
  p.Release();
  p.Release();
  EXPECT_FALSE(p);
}

}  // namespace
}  // namespace kestrova::capture
