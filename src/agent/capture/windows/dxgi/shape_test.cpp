#include "agent/capture/windows/dxgi/shape.h"

#include <gtest/gtest.h>

#include <vector>

namespace kestrova::dxgi {
namespace {

TEST(ShapeFromPointer, SizeAndBufferChecks) {
  struct Case {
    uint32_t type;
    int w, h, pitch;
    size_t len;
    const char* err;  // null: success
  } cases[] = {
      {kPointerMonochrome, 32, 64, 4, 256, nullptr},
      {kPointerMonochrome, 32, 64, 4, 255,
       "dxgi: pointer shape buffer 255 bytes too small for 32x32 pitch 4"},
      {kPointerMonochrome, 32, 33, 4, 1000, "dxgi: monochrome pointer with odd height 33"},
      {kPointerMonochrome, 10, 4, 2, 8, nullptr},
      {kPointerMonochrome, 10, 4, 1, 8,
       "dxgi: pointer shape buffer 8 bytes too small for 10x2 pitch 1"},
      {kPointerMonochrome, 1, 2048, 1, 2048, nullptr},
      {kPointerColor, 1024, 1, 4096, 4096, nullptr},
      {kPointerColor, 1025, 1, 4100, 4100, "dxgi: pointer shape size 1025x1 out of range"},
      {kPointerColor, 0, 1, 4, 4, "dxgi: pointer shape size 0x1 out of range"},
      {kPointerColor, 3, 1, 12, 12, nullptr},  // one row needs only its own bytes
      {kPointerColor, 3, 1, 12, 11,
       "dxgi: pointer shape buffer 11 bytes too small for 3x1 pitch 12"},
      {kPointerColor, 3, 2, 16, 28, nullptr},  // the last row needs no padding
      {kPointerColor, 3, 2, 16, 27,
       "dxgi: pointer shape buffer 27 bytes too small for 3x2 pitch 16"},
      {3, 4, 4, 16, 64, "dxgi: unknown pointer shape type 3"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(c.len, 0);
    auto s = shapeFromPointer(c.type, c.w, c.h, c.pitch, 1, 2, buf);
    if (c.err) {
      ASSERT_FALSE(s) << c.type << " " << c.w << "x" << c.h;
      EXPECT_EQ(s.error().Text(), c.err);
    } else {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ((*s)->W, c.w);
      EXPECT_EQ((*s)->H, c.type == kPointerMonochrome ? c.h / 2 : c.h);
      EXPECT_EQ((*s)->HotX, 1);
      EXPECT_EQ((*s)->HotY, 2);
    }
  }
}

TEST(ShapeFromPointer, MonochromeTruthTable) {
  // 4×1 pointer: AND row then XOR row, one byte each, most significant bit first.
  // Pixels: (AND, XOR) = (0,0), (0,1), (1,0), (1,1).
  std::vector<uint8_t> buf = {0b00110000, 0b01010000};
  auto s = shapeFromPointer(kPointerMonochrome, 4, 2, 1, 0, 0, buf);
  ASSERT_TRUE(s) << s.error().Text();
  const auto& p = (*s)->Pix;
  EXPECT_EQ(std::vector<uint8_t>(p.begin(), p.begin() + 4), (std::vector<uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 4, p.begin() + 8),
            (std::vector<uint8_t>{255, 255, 255, 255}));
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 8, p.begin() + 12),
            (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(std::vector<uint8_t>(p.begin() + 12, p.begin() + 16),
            (std::vector<uint8_t>{0, 0, 0, 255}));
  EXPECT_EQ((*s)->Invert, (std::vector<uint8_t>{0, 0, 0, 1}));

  std::vector<uint8_t> plain = {0b00000000, 0b11110000};
  auto t = shapeFromPointer(kPointerMonochrome, 4, 2, 1, 0, 0, plain);
  ASSERT_TRUE(t);
  EXPECT_TRUE((*t)->Invert.empty());
  EXPECT_GT((*t)->ID, (*s)->ID);
}

TEST(ShapeFromPointer, ColourKeepsAlphaAndMaskedColourInverts) {
  std::vector<uint8_t> colour = {10, 20, 30, 128, 1, 2, 3, 0, 0xAA, 0xAA};  // padded pitch 10
  auto c = shapeFromPointer(kPointerColor, 2, 1, 10, 0, 0, colour);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->Pix, (std::vector<uint8_t>{10, 20, 30, 128, 1, 2, 3, 0}));

  std::vector<uint8_t> masked = {10, 20, 30, 0, 10, 20, 30, 255, 0, 0, 0, 255};
  auto m = shapeFromPointer(kPointerMaskedColor, 3, 1, 12, 0, 0, masked);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->Pix, (std::vector<uint8_t>{10, 20, 30, 255, 0, 0, 0, 255, 0, 0, 0, 0}));
  EXPECT_EQ((*m)->Invert, (std::vector<uint8_t>{0, 1, 0}));
}

}  // namespace
}  // namespace kestrova::dxgi
