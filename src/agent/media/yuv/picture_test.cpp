#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/media/yuv/yuv.h"
#include "testing/error_matchers.h"

namespace kestrova::yuv {
namespace {

TEST(BGRA, ValidateReportsEachFaultInOrder) {
  std::vector<uint8_t> buf(4096);
  auto view = [&](int64_t w, int64_t h, int64_t stride, size_t len) {
    return BGRA{w, h, stride, std::span<uint8_t>(buf.data(), len), nullptr};
  };
  struct Case {
    BGRA b;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {view(0, 10, 0, 0), "yuv: invalid frame: BGRA size 0x10"},
      {view(10, -1, 40, 40), "yuv: invalid frame: BGRA size 10x-1"},
      {view(16777217, 1, 67108868, 0), "yuv: invalid frame: BGRA size 16777217x1"},
      {view(4, 4, 67108865, 0), "yuv: invalid frame: BGRA stride 67108865 too large"},
      {view(4, 4, 15, 100), "yuv: invalid frame: BGRA stride 15 < 16"},
      {view(4, 4, -16, 100), "yuv: invalid frame: BGRA stride -16 < 16"},
      {view(4, 3, 20, 55), "yuv: invalid frame: BGRA buffer 55 < 56 bytes"},
      // The last row need only hold its pixels: 4·4 + 20·2 = 56 bytes, not 60.
      {view(4, 3, 20, 56), ""},
      {view(16777216, 1, 67108864, 0), "yuv: invalid frame: BGRA buffer 0 < 67108864 bytes"},
  };
  for (const Case& c : cases) {
    base::Error err = c.b.Validate();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err) << c.want;
      EXPECT_EQ(err.Text(), c.want);
      EXPECT_THAT(err, testing::IsError(ErrInvalidFrame));
    }
  }
}

TEST(BGRA, NewBGRA) {
  auto b = NewBGRA(3, 2);
  ASSERT_OK(b);
  EXPECT_EQ(b->W, 3);
  EXPECT_EQ(b->H, 2);
  EXPECT_EQ(b->Stride, 12);
  ASSERT_EQ(b->Pix.size(), 24u);
  for (uint8_t v : b->Pix) EXPECT_EQ(v, 0);
  EXPECT_FALSE(b->Validate());
  // A copy is a second view of the same pixels and keeps them alive.
  BGRA copy = *b;
  b = NewBGRA(1, 1);
  copy.Pix[5] = 7;
  EXPECT_EQ(copy.Pix[5], 7);

  auto bad = NewBGRA(0, 10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "yuv: invalid frame: BGRA size 0x10");
  EXPECT_THAT(bad, testing::IsError(ErrInvalidFrame));

  auto big = NewBGRA(16384, 16385);  // one row more than 2^28 pixels; nothing allocated
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(),
            "yuv: invalid frame: BGRA size 16384x16385 exceeds the allocation limit");
  EXPECT_THAT(big, testing::IsError(ErrInvalidFrame));
}

TEST(I420, NewI420Layout) {
  auto img = NewI420(6, 4);
  ASSERT_OK(img);
  I420& p = **img;
  EXPECT_EQ(p.StrideY, 6);
  EXPECT_EQ(p.StrideC, 3);
  ASSERT_EQ(p.Y.size(), 24u);
  ASSERT_EQ(p.U.size(), 6u);
  ASSERT_EQ(p.V.size(), 6u);
  // One allocation: Y, then U, then V, back to back.
  EXPECT_EQ(p.U.data(), p.Y.data() + 24);
  EXPECT_EQ(p.V.data(), p.U.data() + 6);
  for (uint8_t v : p.Y) EXPECT_EQ(v, 0);
  for (uint8_t v : p.V) EXPECT_EQ(v, 0);
  EXPECT_FALSE(p.Validate());
}

TEST(I420, NewI420Refuses) {
  struct Case {
    int64_t w, h;
    std::string want;
  };
  const Case cases[] = {
      {1921, 1080, "yuv: invalid frame: I420 size 1921x1080 must be positive and even"},
      {0, 2, "yuv: invalid frame: I420 size 0x2 must be positive and even"},
      {2, -2, "yuv: invalid frame: I420 size 2x-2 must be positive and even"},
      {16777218, 2, "yuv: invalid frame: I420 size 16777218x2 must be positive and even"},
      {32768, 16386, "yuv: invalid frame: I420 size 32768x16386 exceeds the allocation limit"},
  };
  for (const Case& c : cases) {
    auto r = NewI420(c.w, c.h);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_THAT(r, testing::IsError(ErrInvalidFrame));
  }
}

TEST(I420, ValidateReportsEachFaultInOrder) {
  EXPECT_EQ(Validate(nullptr).Text(), "yuv: invalid frame: nil I420");
  EXPECT_THAT(Validate(nullptr), testing::IsError(ErrInvalidFrame));

  std::vector<uint8_t> y(200), u(50), v(50);
  auto make = [&](int64_t w, int64_t h, int64_t sy, int64_t sc, size_t ly, size_t lu, size_t lv) {
    I420 p;
    p.W = w;
    p.H = h;
    p.StrideY = sy;
    p.StrideC = sc;
    p.Y = std::span<uint8_t>(y.data(), ly);
    p.U = std::span<uint8_t>(u.data(), lu);
    p.V = std::span<uint8_t>(v.data(), lv);
    return p;
  };
  struct Case {
    I420 p;
    std::string want;
  };
  Case cases[] = {
      {make(3, 2, 4, 2, 200, 50, 50),
       "yuv: invalid frame: I420 size 3x2 must be positive, even and at most 16777216"},
      {make(0, 2, 4, 2, 200, 50, 50),
       "yuv: invalid frame: I420 size 0x2 must be positive, even and at most 16777216"},
      {make(4, 4, 16777217, 2, 200, 50, 50),
       "yuv: invalid frame: I420 stride y=16777217 c=2 too large"},
      {make(4, 4, 4, 16777217, 200, 50, 50),
       "yuv: invalid frame: I420 stride y=4 c=16777217 too large"},
      {make(4, 4, 3, 2, 200, 50, 50), "yuv: invalid frame: I420 stride y=3 c=2 for width 4"},
      {make(4, 4, 4, 1, 200, 50, 50), "yuv: invalid frame: I420 stride y=4 c=1 for width 4"},
      // Y needs 4 + 8·3 = 28, chroma 2 + 5·1 = 7.
      {make(4, 4, 8, 5, 27, 7, 7), "yuv: invalid frame: I420 planes too small (y=27/28 u=7 v=7/7)"},
      {make(4, 4, 8, 5, 28, 7, 6), "yuv: invalid frame: I420 planes too small (y=28/28 u=7 v=6/7)"},
      {make(4, 4, 8, 5, 28, 7, 7), ""},
  };
  for (Case& c : cases) {
    base::Error err = c.p.Validate();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err) << c.want;
      EXPECT_EQ(err.Text(), c.want);
      EXPECT_THAT(err, testing::IsError(ErrInvalidFrame));
    }
  }
}

}  // namespace
}  // namespace kestrova::yuv
