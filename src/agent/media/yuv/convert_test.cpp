#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/media/yuv/kernels.h"
#include "agent/media/yuv/test_pictures.h"
#include "agent/media/yuv/yuv.h"
#include "testing/error_matchers.h"

namespace kestrova::yuv {
namespace {

using capture::Rect;
using internal::Kernels;
using testpics::Pic;
using testpics::RefPlanes;

std::unique_ptr<I420> MustI420(int64_t w, int64_t h) {
  auto r = NewI420(w, h);
  EXPECT_OK(r);
  return std::move(*r);
}

class ConvertKernels : public ::testing::TestWithParam<Kernels> {};

INSTANTIATE_TEST_SUITE_P(Paths, ConvertKernels, ::testing::ValuesIn(testpics::RunnableKernels()),
                         [](const auto& info) { return testpics::KernelName(info.param); });

TEST_P(ConvertKernels, ColourTable) {
  struct Colour {
    const char* name;
    uint8_t r, g, b;
    uint8_t y, u, v;
  };
  const Colour table[] = {
      {"black", 0, 0, 0, 16, 128, 128},  {"white", 255, 255, 255, 235, 128, 128},
      {"red", 255, 0, 0, 63, 102, 240},  {"green", 0, 255, 0, 173, 42, 26},
      {"blue", 0, 0, 255, 32, 240, 118}, {"grey", 128, 128, 128, 126, 128, 128},
  };
  // 50 pixels wide: full vector iterations plus a tail on every path.
  auto conv = NewConverterWith(1, GetParam());
  ASSERT_NE(conv, nullptr);
  for (const Colour& c : table) {
    for (uint8_t alpha : {uint8_t{0}, uint8_t{255}}) {
      Pic src(50, 4, 200);
      src.Fill(c.b, c.g, c.r, alpha);
      auto dst = MustI420(50, 4);
      ASSERT_FALSE(conv->Convert(dst.get(), src.view, {}));
      for (uint8_t y : dst->Y) ASSERT_EQ(y, c.y) << c.name;
      for (uint8_t u : dst->U) ASSERT_EQ(u, c.u) << c.name;
      for (uint8_t v : dst->V) ASSERT_EQ(v, c.v) << c.name;
    }
  }
}

TEST_P(ConvertKernels, RandomPicturesMatchTheFormulas) {
  std::mt19937 rng(1234);
  auto conv = NewConverterWith(3, GetParam());
  // Widths around the vector widths, odd strides, and a picture big enough to share.
  const std::pair<int64_t, int64_t> sizes[] = {{2, 2},   {6, 4},   {16, 2},   {18, 6},
                                               {34, 10}, {62, 18}, {130, 34}, {322, 200}};
  for (auto [w, h] : sizes) {
    for (int64_t pad : {0, 3, 64}) {
      Pic src(w, h, 4 * w + pad);
      src.Randomize(rng);
      auto dst = MustI420(w, h);
      ASSERT_FALSE(conv->Convert(dst.get(), src.view, {}));
      RefPlanes want = testpics::RefConvert(src.view);
      RefPlanes got = testpics::Planes(*dst);
      ASSERT_EQ(got.y, want.y) << w << "x" << h << " pad " << pad;
      ASSERT_EQ(got.u, want.u) << w << "x" << h << " pad " << pad;
      ASSERT_EQ(got.v, want.v) << w << "x" << h << " pad " << pad;
    }
  }
}

// Every vector row loop against the scalar one, on random rows of every even length.
TEST(ConvertRows, VectorFormsEqualScalar) {
  std::mt19937 rng(99);
  for (Kernels k : testpics::RunnableKernels()) {
    const auto* set = internal::KernelsFor(k);
    for (int64_t n = 2; n <= 96; n += 2) {
      for (int rep = 0; rep < 20; ++rep) {
        std::vector<uint8_t> s0(4 * n), s1(4 * n);
        for (auto& v : s0) v = static_cast<uint8_t>(rng());
        for (auto& v : s1) v = static_cast<uint8_t>(rng());
        std::vector<uint8_t> wy0(n), wy1(n), wu(n / 2), wv(n / 2);
        std::vector<uint8_t> gy0(n), gy1(n), gu(n / 2), gv(n / 2);
        internal::ConvertRowsScalar(s0.data(), s1.data(), wy0.data(), wy1.data(), wu.data(),
                                    wv.data(), n);
        set->convert_rows(s0.data(), s1.data(), gy0.data(), gy1.data(), gu.data(), gv.data(), n);
        ASSERT_EQ(gy0, wy0) << set->name << " n=" << n;
        ASSERT_EQ(gy1, wy1) << set->name << " n=" << n;
        ASSERT_EQ(gu, wu) << set->name << " n=" << n;
        ASSERT_EQ(gv, wv) << set->name << " n=" << n;
      }
    }
  }
}

// Extreme inputs: the formulas' limits hold on every path (luma 16..235, chroma 16..240).
TEST(ConvertRows, ExtremesStayInRange) {
  for (Kernels k : testpics::RunnableKernels()) {
    const auto* set = internal::KernelsFor(k);
    // All 2×2 blocks of black and white in every channel combination.
    std::vector<uint8_t> s0, s1;
    for (int m = 0; m < 4096; ++m) {
      for (int p = 0; p < 4; ++p) {
        auto& row = p < 2 ? s0 : s1;
        const int bits = (m >> (3 * p)) & 7;
        row.push_back(bits & 1 ? 255 : 0);
        row.push_back(bits & 2 ? 255 : 0);
        row.push_back(bits & 4 ? 255 : 0);
        row.push_back(255);
      }
    }
    const int64_t n = static_cast<int64_t>(s0.size() / 4);
    std::vector<uint8_t> y0(n), y1(n), u(n / 2), v(n / 2), wy0(n), wy1(n), wu(n / 2), wv(n / 2);
    set->convert_rows(s0.data(), s1.data(), y0.data(), y1.data(), u.data(), v.data(), n);
    internal::ConvertRowsScalar(s0.data(), s1.data(), wy0.data(), wy1.data(), wu.data(), wv.data(),
                                n);
    EXPECT_EQ(y0, wy0);
    EXPECT_EQ(u, wu);
    EXPECT_EQ(v, wv);
    for (uint8_t x : y0) ASSERT_TRUE(x >= 16 && x <= 235);
    for (uint8_t x : u) ASSERT_TRUE(x >= 16 && x <= 240);
    for (uint8_t x : v) ASSERT_TRUE(x >= 16 && x <= 240);
  }
}

// Expected planes after a dirty conversion: new content in the marked macroblocks, the old
// content elsewhere.
RefPlanes Mix(const RefPlanes& old_p, const RefPlanes& new_p, int64_t w, int64_t h,
              const std::vector<Rect>& dirty) {
  const int64_t cols = (w + 15) / 16, rows = (h + 15) / 16;
  std::vector<bool> mark(cols * rows, dirty.empty());
  for (Rect r : dirty) {
    r = r.Intersect(Rect{0, 0, static_cast<int>(w), static_cast<int>(h)});
    for (int64_t y = r.min_y; y < r.max_y; ++y) {
      for (int64_t x = r.min_x; x < r.max_x; ++x) mark[(y / 16) * cols + x / 16] = true;
    }
  }
  RefPlanes out = old_p;
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      if (!mark[(y / 16) * cols + x / 16]) continue;
      out.y[y * w + x] = new_p.y[y * w + x];
      if (x % 2 == 0 && y % 2 == 0) {
        out.u[(y / 2) * (w / 2) + x / 2] = new_p.u[(y / 2) * (w / 2) + x / 2];
        out.v[(y / 2) * (w / 2) + x / 2] = new_p.v[(y / 2) * (w / 2) + x / 2];
      }
    }
  }
  return out;
}

TEST(Convert, DirtyMacroblocksOnly) {
  std::mt19937 rng(7);
  const int64_t w = 100, h = 70;  // partial last macroblock column and row
  Pic a(w, h, 4 * w), b(w, h, 4 * w);
  a.Randomize(rng);
  b.Randomize(rng);
  const RefPlanes ra = testpics::RefConvert(a.view), rb = testpics::RefConvert(b.view);
  struct Case {
    const char* name;
    std::vector<Rect> dirty;
  };
  const Case cases[] = {
      {"one pixel at (20,20)", {{20, 20, 21, 21}}},
      {"outside the picture", {{-50, -50, -1, -1}, {100, 0, 200, 70}, {0, 70, 100, 90}}},
      {"empty rectangles", {{30, 30, 30, 40}, {50, 50, 40, 60}}},
      {"partly outside", {{90, 60, 500, 500}, {-10, -10, 2, 2}}},
      {"several, overlapping", {{0, 0, 40, 20}, {10, 10, 60, 50}, {95, 0, 100, 70}}},
      {"whole picture by empty list", {}},
  };
  auto conv = NewConverter(4);
  for (const Case& c : cases) {
    auto dst = MustI420(w, h);
    ASSERT_FALSE(conv->Convert(dst.get(), a.view, {}));
    ASSERT_FALSE(conv->Convert(dst.get(), b.view, c.dirty)) << c.name;
    RefPlanes want = Mix(ra, rb, w, h, c.dirty);
    RefPlanes got = testpics::Planes(*dst);
    EXPECT_EQ(got.y, want.y) << c.name;
    EXPECT_EQ(got.u, want.u) << c.name;
    EXPECT_EQ(got.v, want.v) << c.name;
  }
}

TEST(Convert, GridCountsAndClipping) {
  auto conv = NewConverter(1);
  Pic src(100, 70, 400);
  auto dst = MustI420(100, 70);
  const Rect one_px[] = {{20, 20, 21, 21}};
  ASSERT_FALSE(conv->Convert(dst.get(), src.view, one_px));
  EXPECT_EQ(conv->LastJob().marked, 1);
  const Rect outside[] = {{200, 0, 300, 10}};
  ASSERT_FALSE(conv->Convert(dst.get(), src.view, outside));
  EXPECT_EQ(conv->LastJob().marked, 0);
  // A cell touched twice counts once.
  const Rect twice[] = {{0, 0, 17, 1}, {16, 0, 18, 1}};
  ASSERT_FALSE(conv->Convert(dst.get(), src.view, twice));
  EXPECT_EQ(conv->LastJob().marked, 2);
  ASSERT_FALSE(conv->Convert(dst.get(), src.view, {}));
  EXPECT_EQ(conv->LastJob().marked, 7 * 5);
}

TEST(Convert, FullHDLastRowAndColumn) {
  std::mt19937 rng(5);
  const int64_t w = 1920, h = 1080;
  Pic src(w, h, 4 * w);
  src.Randomize(rng);
  auto dst = MustI420(w, h);
  std::fill(dst->Y.begin(), dst->Y.end(), 0);
  auto conv = NewConverter(2);
  const Rect corner[] = {{1919, 1079, 1920, 1080}};
  ASSERT_FALSE(conv->Convert(dst.get(), src.view, corner));
  EXPECT_EQ(conv->LastJob().marked, 1);
  const RefPlanes want = testpics::RefConvert(src.view);
  for (int64_t y = 1060; y < h; ++y) {
    for (int64_t x = 1890; x < w; ++x) {
      const bool in = y >= 1072 && x >= 1904;
      EXPECT_EQ(dst->Y[y * w + x], in ? want.y[y * w + x] : 0) << x << "," << y;
    }
  }
  ASSERT_FALSE(conv->Convert(dst.get(), src.view, {}));
  EXPECT_EQ(conv->LastJob().marked, 120 * 68);
  EXPECT_EQ(testpics::Planes(*dst).y, want.y);
}

TEST(Converter, WorkerCounts) {
  EXPECT_EQ(ResolveWorkers(0, 8), 8);
  EXPECT_EQ(ResolveWorkers(-3, 8), 8);
  EXPECT_EQ(ResolveWorkers(1000, 8), 256);
  EXPECT_EQ(ResolveWorkers(1, 8), 1);
  EXPECT_EQ(ResolveWorkers(0, 1), 1);

  auto eight = NewConverter(8);
  EXPECT_EQ(eight->workers(), 8);
  EXPECT_EQ(eight->worker_tasks(), 7);
  auto one = NewConverter(1);
  EXPECT_EQ(one->workers(), 1);
  EXPECT_EQ(one->worker_tasks(), 0);
  auto dflt = NewConverter(0);
  // One task per logical processor available to the process.
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(dflt->workers(), std::min(CPU_COUNT(&set), 256));
  EXPECT_EQ(dflt->worker_tasks(), dflt->workers() - 1);
}

TEST(Converter, WorkersJoinFrom48MarkedCells) {
  std::mt19937 rng(11);
  // 16 × 4 macroblocks.
  Pic src(256, 64, 1024);
  src.Randomize(rng);
  const RefPlanes want_full = testpics::RefConvert(src.view);
  auto conv = NewConverter(4);
  auto single = NewConverter(1);
  struct Case {
    std::vector<Rect> dirty;
    int64_t marked, helpers;
  };
  const Case cases[] = {
      {{{0, 0, 256, 32}, {0, 32, 240, 48}}, 47, 0},
      {{{0, 0, 256, 32}, {0, 32, 256, 48}}, 48, 3},  // min(workers − 1, mbRows − 1) = 3
      {{}, 64, 3},
  };
  for (const Case& c : cases) {
    auto dst = MustI420(256, 64);
    auto ref = MustI420(256, 64);
    ASSERT_FALSE(conv->Convert(dst.get(), src.view, c.dirty));
    EXPECT_EQ(conv->LastJob().marked, c.marked);
    EXPECT_EQ(conv->LastJob().helpers, c.helpers);
    ASSERT_FALSE(single->Convert(ref.get(), src.view, c.dirty));
    EXPECT_EQ(single->LastJob().helpers, 0);
    EXPECT_EQ(testpics::Planes(*dst).y, testpics::Planes(*ref).y);
    EXPECT_EQ(testpics::Planes(*dst).u, testpics::Planes(*ref).u);
  }
  // One macroblock row: the caller works alone however many cells are marked.
  Pic strip(1024, 16, 4096);
  auto dst = MustI420(1024, 16);
  ASSERT_FALSE(conv->Convert(dst.get(), strip.view, {}));
  EXPECT_EQ(conv->LastJob().marked, 64);
  EXPECT_EQ(conv->LastJob().helpers, 0);
  // Two rows with 8 workers: one helper.
  auto wide = NewConverter(8);
  Pic two(1024, 32, 4096);
  auto dst2 = MustI420(1024, 32);
  ASSERT_FALSE(wide->Convert(dst2.get(), two.view, {}));
  EXPECT_EQ(wide->LastJob().helpers, 1);
}

// Many jobs in a row on one converter with every worker task busy, against the formulas.
TEST(Converter, SharedJobsAreExact) {
  std::mt19937 rng(21);
  const int64_t w = 640, h = 360;
  auto conv = NewConverter(8);
  Pic prev(w, h, 4 * w + 16);
  prev.Randomize(rng);
  auto dst = MustI420(w, h);
  ASSERT_FALSE(conv->Convert(dst.get(), prev.view, {}));
  RefPlanes have = testpics::RefConvert(prev.view);
  for (int frame = 0; frame < 30; ++frame) {
    Pic next(w, h, 4 * w + 16);
    next.Randomize(rng);
    std::vector<Rect> dirty;
    const int n = static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      const int x = static_cast<int>(rng() % (w + 40)) - 20,
                y = static_cast<int>(rng() % (h + 40)) - 20;
      dirty.push_back(
          Rect{x, y, x + static_cast<int>(rng() % 400), y + static_cast<int>(rng() % 300)});
    }
    ASSERT_FALSE(conv->Convert(dst.get(), next.view, dirty));
    have = Mix(have, testpics::RefConvert(next.view), w, h, dirty);
    RefPlanes got = testpics::Planes(*dst);
    ASSERT_EQ(got.y, have.y) << "frame " << frame;
    ASSERT_EQ(got.u, have.u) << "frame " << frame;
    ASSERT_EQ(got.v, have.v) << "frame " << frame;
  }
}

TEST(Converter, ConcurrentCallersAreSerialised) {
  std::mt19937 rng(3);
  const int64_t w = 320, h = 240;
  auto conv = NewConverter(4);
  Pic a(w, h, 4 * w), b(w, h, 4 * w);
  a.Randomize(rng);
  b.Randomize(rng);
  const RefPlanes ra = testpics::RefConvert(a.view), rb = testpics::RefConvert(b.view);
  auto da = MustI420(w, h), db = MustI420(w, h);
  auto loop = [&](I420* d, const BGRA& s) {
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(conv->Convert(d, s, {}));
  };
  std::thread t1(loop, da.get(), a.view), t2(loop, db.get(), b.view);
  t1.join();
  t2.join();
  EXPECT_EQ(testpics::Planes(*da).y, ra.y);
  EXPECT_EQ(testpics::Planes(*db).v, rb.v);
}

TEST(Converter, Errors) {
  auto conv = NewConverter(2);
  Pic src(4, 4, 16);
  auto dst = MustI420(4, 4);
  auto small = MustI420(2, 4);

  base::Error err = conv->Convert(nullptr, src.view, {});
  EXPECT_EQ(err.Text(), "convert destination: yuv: invalid frame: nil I420");
  EXPECT_THAT(err, testing::IsError(ErrInvalidFrame));

  BGRA bad = src.view;
  bad.Stride = 8;
  err = conv->Convert(dst.get(), bad, {});
  EXPECT_EQ(err.Text(), "convert source: yuv: invalid frame: BGRA stride 8 < 16");
  EXPECT_THAT(err, testing::IsError(ErrInvalidFrame));

  err = conv->Convert(small.get(), src.view, {});
  EXPECT_EQ(err.Text(), "yuv: size mismatch: convert 4x4 BGRA into 2x4 I420");
  EXPECT_THAT(err, testing::IsError(ErrSizeMismatch));

  conv->Close();
  conv->Close();  // a second Close does nothing
  err = conv->Convert(dst.get(), src.view, {});
  EXPECT_TRUE(err.SameAs(ErrConverterClosed));
  EXPECT_EQ(err.Text(), "yuv: converter closed");
  // A size mismatch is still reported first.
  EXPECT_THAT(conv->Convert(small.get(), src.view, {}), testing::IsError(ErrSizeMismatch));
  // Nothing was written after Close.
  for (uint8_t y : dst->Y) EXPECT_EQ(y, 0);
}

}  // namespace
}  // namespace kestrova::yuv
