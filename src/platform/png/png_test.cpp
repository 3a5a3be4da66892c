#include "platform/png/png.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "testing/error_matchers.h"

namespace kestrova::png {
namespace {

std::vector<uint8_t> Pattern(int w, int h) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7 + i / 13);
  return px;
}

TEST(PNG, RoundTripsEveryLevelAndSize) {
  for (auto [w, h, level] : {std::tuple{1, 1, 1}, {11, 17, 1}, {256, 3, 0}, {3, 256, 9}}) {
    auto px = Pattern(w, h);
    auto enc = EncodeRGBA(w, h, px, level);
    ASSERT_OK(enc);
    auto dec = DecodeRGBA(*enc);
    ASSERT_OK(dec);
    EXPECT_EQ(dec->w, w);
    EXPECT_EQ(dec->h, h);
    EXPECT_EQ(dec->rgba, px) << w << "x" << h << " level " << level;
  }
}

TEST(PNG, FastLevelIsLargerThanBestOnCompressibleData) {
  std::vector<uint8_t> px(64 * 64 * 4);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((i / 4) % 5 * 40);
  auto fast = EncodeRGBA(64, 64, px, 1);
  auto best = EncodeRGBA(64, 64, px, 9);
  ASSERT_OK(fast);
  ASSERT_OK(best);
  EXPECT_GE(fast->size(), best->size());
}

TEST(PNG, EncodeRefusesBadInput) {
  std::vector<uint8_t> px(16);
  EXPECT_FALSE(EncodeRGBA(0, 4, px, 1).has_value());
  EXPECT_FALSE(EncodeRGBA(2, 2, std::span(px).first(15), 1).has_value());
  EXPECT_FALSE(EncodeRGBA(2, 2, px, 10).has_value());
  EXPECT_FALSE(EncodeRGBA(2, 2, px, -1).has_value());
  EXPECT_FALSE(EncodeRGBA(kMaxSide + 1, 1, px, 1).has_value());
}

TEST(PNG, DecodeRefusesDamagedData) {
  auto px = Pattern(20, 20);
  auto enc = EncodeRGBA(20, 20, px, 1);
  ASSERT_OK(enc);
  const std::vector<uint8_t>& good = *enc;

  EXPECT_FALSE(DecodeRGBA({}).has_value());
  EXPECT_FALSE(DecodeRGBA(std::span(good).first(7)).has_value());
  for (size_t cut : {size_t{8}, size_t{30}, good.size() / 2, good.size() - 13}) {
    EXPECT_FALSE(DecodeRGBA(std::span(good).first(cut)).has_value()) << "cut at " << cut;
  }
  auto bad = good;
  bad[0] = 'X';  // signature
  EXPECT_FALSE(DecodeRGBA(bad).has_value());
  bad = good;
  bad[20] ^= 0x40;  // inside IHDR: its checksum no longer matches
  EXPECT_FALSE(DecodeRGBA(bad).has_value());
  bad = good;
  bad[good.size() / 2] ^= 0xFF;  // inside the image data
  EXPECT_FALSE(DecodeRGBA(bad).has_value());
}

}  // namespace
}  // namespace kestrova::png
