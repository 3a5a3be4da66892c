#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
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

// The filters written out pixel by pixel.
std::vector<uint8_t> RefScale(const BGRA& s, int64_t q, int64_t dw, int64_t dh) {
  std::vector<uint8_t> out(static_cast<size_t>(4 * dw * dh));
  auto S = [&](int64_t x, int64_t y, int c) { return int32_t{s.Pix[y * s.Stride + 4 * x + c]}; };
  for (int64_t y = 0; y < dh; ++y) {
    for (int64_t x = 0; x < dw; ++x) {
      for (int c = 0; c < 4; ++c) {
        int32_t v = 0;
        if (q == 2) {
          v = (S(2 * x, 2 * y, c) + S(2 * x + 1, 2 * y, c) + S(2 * x, 2 * y + 1, c) +
               S(2 * x + 1, 2 * y + 1, c) + 2) >>
              2;
        } else if (q == 3) {
          const int64_t fx = x % 3, fy = y % 3, sx = 4 * (x / 3) + fx, sy = 4 * (y / 3) + fy;
          v = ((3 - fy) * ((3 - fx) * S(sx, sy, c) + (1 + fx) * S(sx + 1, sy, c)) +
               (1 + fy) * ((3 - fx) * S(sx, sy + 1, c) + (1 + fx) * S(sx + 1, sy + 1, c)) + 8) >>
              4;
        } else {
          v = S(x, y, c);
        }
        out[4 * (y * dw + x) + c] = static_cast<uint8_t>(v);
      }
    }
  }
  return out;
}

std::vector<uint8_t> Packed(const BGRA& b) {
  std::vector<uint8_t> out;
  for (int64_t y = 0; y < b.H; ++y) {
    out.insert(out.end(), b.Pix.begin() + y * b.Stride, b.Pix.begin() + y * b.Stride + 4 * b.W);
  }
  return out;
}

TEST(ScaledSize, Table) {
  struct Case {
    int64_t w, h;
    double f;
    ScaledDims want;
  };
  const Case cases[] = {
      {1920, 1080, 0.75, {1440, 810, true}},
      {1920, 1080, 0.5, {960, 540, true}},
      {1366, 768, 0.75, {1024, 576, true}},
      {1366, 768, 0.5, {682, 384, true}},
      {2, 2, 0.5, {0, 0, false}},
      {3, 3, 0.75, {2, 2, true}},
      {1920, 1080, 0.6, {0, 0, false}},
      {7, 5, 1.0, {6, 4, true}},
      {1920, 1080, 0.0, {0, 0, false}},
      {5, 1, 1.0, {4, 0, false}},
  };
  for (const Case& c : cases) {
    const ScaledDims got = ScaledSize(c.w, c.h, c.f);
    EXPECT_EQ(got.W, c.want.W) << c.w << "x" << c.h << " by " << c.f;
    EXPECT_EQ(got.H, c.want.H) << c.w << "x" << c.h << " by " << c.f;
    EXPECT_EQ(got.ok, c.want.ok) << c.w << "x" << c.h << " by " << c.f;
  }
}

TEST(MapDirty, Table) {
  struct Case {
    Rect r;
    double f;
    std::optional<Rect> want;
  };
  const Case cases[] = {
      {{100, 100, 101, 101}, 0.75, Rect{74, 74, 77, 77}},
      {{100, 100, 101, 101}, 0.5, Rect{49, 49, 52, 52}},
      {{100, 100, 101, 101}, 1.0, Rect{100, 100, 101, 101}},
      {{0, 0, 8, 8}, 0.5, Rect{0, 0, 5, 5}},                      // the −1 clipped
      {{1900, 1000, 1920, 1080}, 0.5, Rect{949, 499, 960, 540}},  // clipped at the far edge
      {{2000, 0, 2100, 10}, 0.5, std::nullopt},                   // outside
      {{-100, -100, -1, -1}, 1.0, std::nullopt},
      {{10, 10, 10, 20}, 0.5, std::nullopt},   // empty
      {{20, 20, 10, 10}, 0.75, std::nullopt},  // reversed counts as empty
      {{-2000000000, -2000000000, 2000000000, 2000000000}, 0.75, Rect{0, 0, 1440, 810}},
  };
  for (const Case& c : cases) {
    std::vector<Rect> out;
    ASSERT_FALSE(MapDirty(out, std::span<const Rect>(&c.r, 1), 1920, 1080, c.f));
    if (c.want) {
      ASSERT_EQ(out.size(), 1u) << c.r.min_x << "," << c.r.min_y << " by " << c.f;
      EXPECT_EQ(out[0], *c.want) << c.r.min_x << "," << c.r.min_y << " by " << c.f;
    } else {
      EXPECT_TRUE(out.empty()) << c.r.min_x << "," << c.r.min_y << " by " << c.f;
    }
  }
}

TEST(MapDirty, AppendsInOrderAndLeavesDstOnError) {
  std::vector<Rect> out{{1, 2, 3, 4}};
  const Rect rs[] = {{100, 100, 101, 101}, {5000, 0, 5001, 1}, {0, 0, 8, 8}};
  ASSERT_FALSE(MapDirty(out, rs, 1920, 1080, 0.5));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (Rect{1, 2, 3, 4}));
  EXPECT_EQ(out[1], (Rect{49, 49, 52, 52}));
  EXPECT_EQ(out[2], (Rect{0, 0, 5, 5}));

  base::Error err = MapDirty(out, rs, 1920, 1080, 0.6);
  EXPECT_EQ(err.Text(), "yuv: unsupported scale factor: 0.6 (want 0.5, 0.75 or 1.0)");
  EXPECT_THAT(err, testing::IsError(ErrUnsupportedScale));
  err = MapDirty(out, rs, 2, 100, 0.5);
  EXPECT_EQ(err.Text(), "yuv: invalid frame: scaled size of 2x100");
  EXPECT_THAT(err, testing::IsError(ErrInvalidFrame));
  EXPECT_EQ(out.size(), 3u);
}

TEST(Scale, WorkedExamples) {
  auto conv = NewConverter(1);
  // Box filter: blue 10 + 12 + 10 + 11 + 2 = 45, 45 >> 2 = 11.
  // 2×2 by 0.5 is too small a picture, so the block is the corner of a 4×4 one.
  const uint8_t px[4][4] = {
      {10, 20, 30, 255}, {12, 20, 30, 255}, {10, 21, 30, 255}, {11, 20, 31, 255}};
  Pic big(4, 4, 16);
  std::memcpy(big.px(0, 0), px[0], 4);
  std::memcpy(big.px(1, 0), px[1], 4);
  std::memcpy(big.px(0, 1), px[2], 4);
  std::memcpy(big.px(1, 1), px[3], 4);
  Pic half(2, 2, 8);
  ASSERT_FALSE(conv->Scale(half.view, big.view, 0.5));
  EXPECT_EQ(std::vector<uint8_t>(half.px(0, 0), half.px(0, 0) + 4),
            (std::vector<uint8_t>{11, 20, 30, 255}));

  // 4-to-3: a row 0, 40, 80, 120 (every byte, every row) gives 10, 60, 110.
  Pic row(8, 4, 32);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 8; ++x) std::memset(row.px(x, y), 40 * (x % 4), 4);
  }
  Pic three(6, 2, 24);
  ASSERT_FALSE(conv->Scale(three.view, row.view, 0.75));
  const uint8_t want[6] = {10, 60, 110, 10, 60, 110};
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 6; ++x) {
      for (int c = 0; c < 4; ++c) EXPECT_EQ(three.px(x, y)[c], want[x]) << x << "," << y;
    }
  }
}

class ScaleKernels : public ::testing::TestWithParam<Kernels> {};

INSTANTIATE_TEST_SUITE_P(Paths, ScaleKernels, ::testing::ValuesIn(testpics::RunnableKernels()),
                         [](const auto& info) { return testpics::KernelName(info.param); });

TEST_P(ScaleKernels, RandomPicturesMatchTheFilters) {
  std::mt19937 rng(42);
  auto conv = NewConverterWith(3, GetParam());
  ASSERT_NE(conv, nullptr);
  const std::pair<int64_t, int64_t> sizes[] = {{4, 4},   {5, 7},    {11, 9},    {37, 21},
                                               {64, 64}, {131, 67}, {333, 250}, {1366, 97}};
  for (double f : {0.5, 0.75, 1.0}) {
    const int64_t q = f == 0.5 ? 2 : f == 0.75 ? 3 : 4;
    for (auto [w, h] : sizes) {
      const ScaledDims d = ScaledSize(w, h, f);
      if (!d.ok) continue;
      Pic src(w, h, 4 * w + 4 * static_cast<int64_t>(rng() % 3));
      src.Randomize(rng);
      Pic dst(d.W, d.H, 4 * d.W + 8);
      ASSERT_FALSE(conv->Scale(dst.view, src.view, f)) << w << "x" << h << " by " << f;
      EXPECT_EQ(Packed(dst.view), RefScale(src.view, q, d.W, d.H)) << w << "x" << h << " by " << f;
    }
  }
}

// The vector filter rows against the scalar ones over every start and end alignment.
TEST(ScaleRows, VectorFormsEqualScalar) {
  std::mt19937 rng(17);
  for (Kernels k : testpics::RunnableKernels()) {
    const auto* set = internal::KernelsFor(k);
    std::vector<uint8_t> s0(4 * 200), s1(4 * 200);
    for (auto& v : s0) v = static_cast<uint8_t>(rng());
    for (auto& v : s1) v = static_cast<uint8_t>(rng());
    for (int64_t x0 = 0; x0 < 20; ++x0) {
      for (int64_t x1 = x0; x1 < 60; ++x1) {
        std::vector<uint8_t> want(4 * 100, 0xEE), got(4 * 100, 0xEE);
        set->half_row(s0.data() + 8 * x0, s1.data() + 8 * x0, got.data() + 4 * x0, x1 - x0);
        internal::HalfRowScalar(s0.data() + 8 * x0, s1.data() + 8 * x0, want.data() + 4 * x0,
                                x1 - x0);
        ASSERT_EQ(got, want) << set->name << " half " << x0 << ".." << x1;
        for (int32_t fy = 0; fy < 3; ++fy) {
          std::fill(want.begin(), want.end(), 0xEE);
          std::fill(got.begin(), got.end(), 0xEE);
          set->three_quarter_row(s0.data(), s1.data(), fy, got.data(), x0, x1);
          internal::ThreeQuarterRowScalar(s0.data(), s1.data(), fy, want.data(), x0, x1);
          ASSERT_EQ(got, want) << set->name << " 3/4 " << x0 << ".." << x1 << " fy " << fy;
        }
      }
    }
  }
}

TEST(ScaleDirty, OnlyMappedMacroblocks) {
  std::mt19937 rng(8);
  const int64_t w = 1366, h = 768;
  auto conv = NewConverter(4);
  for (double f : {0.5, 0.75, 1.0}) {
    const int64_t q = f == 0.5 ? 2 : f == 0.75 ? 3 : 4;
    const ScaledDims d = ScaledSize(w, h, f);
    Pic a(w, h, 4 * w), b(w, h, 4 * w);
    a.Randomize(rng);
    b.Randomize(rng);
    Pic dst(d.W, d.H, 4 * d.W);
    ASSERT_FALSE(conv->Scale(dst.view, a.view, f));
    const std::vector<Rect> dirty = {
        {100, 100, 101, 101}, {600, 300, 900, 500}, {-5, 760, 20, 900}};
    ASSERT_FALSE(conv->ScaleDirty(dst.view, b.view, f, dirty));

    std::vector<Rect> mapped;
    ASSERT_FALSE(MapDirty(mapped, dirty, w, h, f));
    const int64_t cols = (d.W + 15) / 16;
    std::vector<bool> mark(cols * ((d.H + 15) / 16));
    for (const Rect& r : mapped) {
      for (int64_t y = r.min_y; y < r.max_y; ++y) {
        for (int64_t x = r.min_x; x < r.max_x; ++x) mark[(y / 16) * cols + x / 16] = true;
      }
    }
    const auto ra = RefScale(a.view, q, d.W, d.H), rb = RefScale(b.view, q, d.W, d.H);
    const auto got = Packed(dst.view);
    int64_t changed = 0;
    for (int64_t y = 0; y < d.H; ++y) {
      for (int64_t x = 0; x < d.W; ++x) {
        const bool m = mark[(y / 16) * cols + x / 16];
        changed += m;
        const size_t i = 4 * (y * d.W + x);
        ASSERT_EQ(got[i], m ? rb[i] : ra[i]) << "factor " << f << " at " << x << "," << y;
        ASSERT_EQ(got[i + 3], m ? rb[i + 3] : ra[i + 3]);
      }
    }
    EXPECT_GT(changed, 0);
  }
}

TEST(ScaleDirty, OutsideRectanglesScaleNothing) {
  auto conv = NewConverter(2);
  Pic src(64, 64, 256), dst(32, 32, 128);
  src.Fill(1, 2, 3, 4);
  const Rect outside[] = {{70, 0, 100, 64}, {-10, -10, -6, -6}};
  ASSERT_FALSE(conv->ScaleDirty(dst.view, src.view, 0.5, outside));
  EXPECT_EQ(conv->LastJob().marked, 0);
  for (uint8_t v : dst.buf) EXPECT_EQ(v, 0);
}

TEST(Scale, SameBufferAtFactorOneIsLeftAlone) {
  auto conv = NewConverter(1);
  std::mt19937 rng(1);
  Pic p(40, 20, 160);
  p.Randomize(rng);
  const auto before = p.buf;
  ASSERT_FALSE(conv->Scale(p.view, p.view, 1.0));
  EXPECT_EQ(p.buf, before);
}

TEST(Scale, Errors) {
  auto conv = NewConverter(2);
  auto src = NewBGRA(1366, 768);
  ASSERT_OK(src);
  auto ok = NewBGRA(1024, 576);
  auto wrong = NewBGRA(1025, 576);
  EXPECT_FALSE(conv->ScaleDirty(*ok, *src, 0.75, {}));

  base::Error err = conv->ScaleDirty(*wrong, *src, 0.75, {});
  EXPECT_EQ(err.Text(), "yuv: size mismatch: scale 1366x768 by 0.75 needs 1024x576, got 1025x576");
  EXPECT_THAT(err, testing::IsError(ErrSizeMismatch));

  err = conv->Scale(*ok, *src, 0.6);
  EXPECT_EQ(err.Text(), "yuv: unsupported scale factor: 0.6 (want 0.5, 0.75 or 1.0)");
  EXPECT_THAT(err, testing::IsError(ErrUnsupportedScale));

  BGRA bad = *ok;
  bad.H = 0;
  err = conv->Scale(bad, *src, 0.75);
  EXPECT_EQ(err.Text(), "scale destination: yuv: invalid frame: BGRA size 1024x0");
  err = conv->Scale(*ok, bad, 0.75);
  EXPECT_EQ(err.Text(), "scale source: yuv: invalid frame: BGRA size 1024x0");
  EXPECT_THAT(err, testing::IsError(ErrInvalidFrame));

  auto tiny = NewBGRA(3, 3);
  auto out = NewBGRA(2, 2);
  err = conv->Scale(*out, *tiny, 0.5);
  EXPECT_EQ(err.Text(), "yuv: invalid frame: scaled size of 3x3 by 0.5");
  EXPECT_THAT(err, testing::IsError(ErrInvalidFrame));
  EXPECT_FALSE(conv->Scale(*out, *tiny, 0.75));
  EXPECT_FALSE(conv->Scale(*out, *tiny, 1.0));  // 3 by 1.0 is 3, rounded down to 2
  err = conv->Scale(*tiny, *tiny, 1.0);
  EXPECT_EQ(err.Text(), "yuv: size mismatch: scale 3x3 by 1 needs 2x2, got 3x3");

  conv->Close();
  EXPECT_TRUE(conv->Scale(*ok, *src, 0.75).SameAs(ErrConverterClosed));
  EXPECT_THAT(conv->Scale(*wrong, *src, 0.75), testing::IsError(ErrSizeMismatch));
}

}  // namespace
}  // namespace kestrova::yuv
