#include "platform/x11/barcode.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace kestrova::x11 {
namespace {

// A grey luma plane with s painted at (x, y) the way the drawing client paints it.
std::vector<uint8_t> Paint(const Stamp& s, int w, int h, int x, int y) {
  std::vector<uint8_t> luma(static_cast<size_t>(w) * static_cast<size_t>(h), 120);
  const auto bits = EncodeBarcode(s);
  for (int i = 0; i < kBarcodeBits; ++i) {
    const int cx = x + (i % kBarcodeCols) * kBarcodeCell,
              cy = y + (i / kBarcodeCols) * kBarcodeCell;
    for (int dy = 0; dy < kBarcodeCell; ++dy) {
      for (int dx = 0; dx < kBarcodeCell; ++dx) {
        luma[static_cast<size_t>((cy + dy) * w + cx + dx)] =
            bits[static_cast<size_t>(i)] ? 235 : 16;
      }
    }
  }
  return luma;
}

TEST(Barcode, ReadsBackWhatWasPaintedThroughCodingNoise) {
  const Stamp stamps[] = {
      {0, 0}, {1, 1}, {0xFFFFFFFF, (uint64_t{1} << 48) - 1}, {123456, 987654321012}};
  std::mt19937 rng(7);
  for (const Stamp& s : stamps) {
    auto luma = Paint(s, 320, 200, 33, 41);
    // Ringing and blur of a lossy coder: every pixel off by up to ±60.
    for (auto& p : luma)
      p = static_cast<uint8_t>(std::clamp<int>(p + int(rng() % 121) - 60, 0, 255));
    auto got = ReadBarcode(luma, 320, 320, 200, 33, 41);
    ASSERT_TRUE(got) << s.frame;
    EXPECT_EQ(*got, s);
  }
  // Only the low 48 bits of the time travel.
  auto luma = Paint({5, (uint64_t{3} << 48) | 77}, 200, 100, 0, 0);
  EXPECT_EQ(ReadBarcode(luma, 200, 200, 100, 0, 0), (Stamp{5, 77}));
}

TEST(Barcode, RefusesWhatIsNotAWholeStamp) {
  const Stamp s{42, 4242};
  auto luma = Paint(s, 200, 100, 10, 10);
  // Elsewhere, or past the plane's edge.
  EXPECT_FALSE(ReadBarcode(luma, 200, 200, 100, 10 + kBarcodeCell, 10));
  EXPECT_FALSE(ReadBarcode(luma, 200, 200, 100, 200 - kBarcodeWidth + 1, 10));
  EXPECT_FALSE(ReadBarcode(luma, 200, 200, 100, -1, 10));
  EXPECT_FALSE(ReadBarcode(std::span(luma).first(100), 200, 200, 100, 10, 10));
  // One payload cell flipped (a picture caught half drawn): the check fails.
  for (int bit : {20, 60, 100}) {
    auto bad = luma;
    const int cx = 10 + (bit % kBarcodeCols) * kBarcodeCell + 4;
    const int cy = 10 + (bit / kBarcodeCols) * kBarcodeCell + 4;
    const uint8_t flipped = bad[static_cast<size_t>(cy * 200 + cx)] > 128 ? 16 : 235;
    for (int dy = -3; dy < 3; ++dy) {
      for (int dx = -3; dx < 3; ++dx) bad[static_cast<size_t>((cy + dy) * 200 + cx + dx)] = flipped;
    }
    EXPECT_FALSE(ReadBarcode(bad, 200, 200, 100, 10, 10)) << "bit " << bit;
  }
  EXPECT_TRUE(ReadBarcode(luma, 200, 200, 100, 10, 10));
}

}  // namespace
}  // namespace kestrova::x11
