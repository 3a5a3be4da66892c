#include "kep/control_cursor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kep/codes.h"

namespace kestrova::kep {
namespace {

// A PNG prefix stating w x h, followed by extra filler bytes; only the first 24 bytes matter.
crypto::Bytes Png(uint32_t w, uint32_t h, size_t extra = 0) {
  crypto::Bytes b = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,
                     0,    0,    0,    0x0D, 'I',  'H',  'D',  'R'};
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
  }
  for (uint8_t x : {8, 6, 0, 0, 0, 0xde, 0xad, 0xbe, 0xef}) b.push_back(x);
  for (size_t i = 0; i < extra; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

CtlCursorShape Shape(crypto::Bytes png, int64_t w, int64_t h, int64_t hx = 0, int64_t hy = 0) {
  CtlCursorShape s;
  s.png = std::move(png);
  s.w = w;
  s.h = h;
  s.hot_x = hx;
  s.hot_y = hy;
  s.id = CursorShapeID(s.png, w, h, hx, hy);
  return s;
}

TEST(CursorShapeID, StableAndContentDerived) {
  const crypto::Bytes png = Png(32, 32);
  // SHA-256 over the PNG and the little-endian 16-bit w, h, hot_x, hot_y.
  EXPECT_EQ(CursorShapeID(png, 32, 32, 3, 4), "cd09cec297c55c9f");
  EXPECT_EQ(CursorShapeID(png, 32, 32, 0, 0), "bfe33c29ee1125a4");
  EXPECT_EQ(CursorShapeID(Png(32, 32), 32, 32, 3, 4), CursorShapeID(png, 32, 32, 3, 4));
  EXPECT_NE(CursorShapeID(png, 32, 32, 4, 3), CursorShapeID(png, 32, 32, 3, 4));
  EXPECT_NE(CursorShapeID(Png(32, 32, 1), 32, 32, 3, 4), CursorShapeID(png, 32, 32, 3, 4));
  // Only the low 16 bits of each value take part.
  EXPECT_EQ(CursorShapeID(png, 32 + 65536, 32, 3, 4), "cd09cec297c55c9f");
}

TEST(CursorPNG, Base64) {
  EXPECT_EQ(crypto::EncodeStdBase64(Png(1, 1, 2)),
            "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAADerb7vAAE=");
  EXPECT_EQ(crypto::EncodeStdBase64(Png(32, 32)), "iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAYAAADerb7v");
  EXPECT_EQ(crypto::EncodeStdBase64(crypto::Bytes{0xfb, 0xff}), "+/8=");
  auto ok = decodeCursorPNG("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAADerb7vAAE=");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, Png(1, 1, 2));
  EXPECT_EQ(*decodeCursorPNG("+/8="), (crypto::Bytes{0xfb, 0xff}));

  struct Case {
    std::string text;
    std::string err;
  };
  const std::string canon = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAADerb7vAAE=";
  const Case cases[] = {
      {canon.substr(0, canon.size() - 1), "base64: illegal base64 data at input byte 47"},
      {"iVBORw0K\nGgoAAAANSUhEUgAAAAEAAAABCAYAAADerb7vAAE=", "base64 is not canonical"},
      {canon + "\r\n", "base64 is not canonical"},
      {"AAF=", "base64 is not canonical"},  // non-zero unused bits of the last character
      {"AB==", "base64 is not canonical"},
      {"-_8=", "base64: illegal base64 data at input byte 0"},  // the URL-safe alphabet
      {"AA==AAAA", "base64: illegal base64 data at input byte 4"},
      {"A===", "base64: illegal base64 data at input byte 1"},
      {"AA=A", "base64: illegal base64 data at input byte 3"},
      {"AA AA", "base64: illegal base64 data at input byte 2"},
      {std::string(64004, 'A'), "64004 characters, limit 64000"},
  };
  for (const Case& c : cases) {
    auto got = decodeCursorPNG(c.text);
    ASSERT_FALSE(got.has_value()) << c.text.substr(0, 60);
    EXPECT_EQ(got.error().Text(), c.err) << c.text.substr(0, 60);
  }
}

TEST(CursorShape, Validation) {
  struct Case {
    const char* name;
    CtlCursorShape shape;
    std::string text;  // empty: valid
  };
  CtlCursorShape upper = Shape(Png(1, 1), 1, 1);
  for (char& c : upper.id) c = static_cast<char>(std::toupper(c));
  if (upper.id == Shape(Png(1, 1), 1, 1).id) upper.id[0] = 'G';
  CtlCursorShape shortID = Shape(Png(1, 1), 1, 1);
  shortID.id.pop_back();
  crypto::Bytes badSig = Png(4, 4);
  badSig[1] = 'p';
  crypto::Bytes badChunk = Png(4, 4);
  badChunk[12] = 'i';
  crypto::Bytes short23 = Png(1, 1);
  short23.resize(23);
  const std::vector<Case> cases = {
      {"1x1 at 0,0", Shape(Png(1, 1), 1, 1), ""},
      {"256x256 at the far corner", Shape(Png(256, 256, 100), 256, 256, 255, 255), ""},
      {"48000 bytes", Shape(Png(8, 8, 48000 - 33), 8, 8), ""},
      {"upper-case id", upper, "cursor.shape: id must be 16 lowercase hex digits"},
      {"short id", shortID, "cursor.shape: id must be 16 lowercase hex digits"},
      {"257 wide", Shape(Png(257, 1), 257, 1), "cursor.shape: size 257x1 outside [1, 256]"},
      {"zero high", Shape(Png(1, 0), 1, 0), "cursor.shape: size 1x0 outside [1, 256]"},
      {"hot spot at w", Shape(Png(1, 1), 1, 1, 1, 0),
       "cursor.shape: hot spot (1, 0) outside the 1x1 image"},
      {"negative hot spot", Shape(Png(4, 4), 4, 4, 0, -1),
       "cursor.shape: hot spot (0, -1) outside the 4x4 image"},
      {"size differs", Shape(Png(32, 32), 32, 31), "cursor.shape: png size differs from w x h"},
      {"23 bytes", Shape(short23, 1, 1), "cursor.shape: png has no signature or IHDR"},
      {"signature", Shape(badSig, 4, 4), "cursor.shape: png has no signature or IHDR"},
      {"chunk type", Shape(badChunk, 4, 4), "cursor.shape: png has no signature or IHDR"},
      {"48001 bytes", Shape(Png(8, 8, 48001 - 33), 8, 8),
       "cursor.shape: png is 48001 bytes, want 1..48000"},
      {"empty", Shape({}, 8, 8), "cursor.shape: png is 0 bytes, want 1..48000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = MarshalControl(c.shape);
    if (c.text.empty()) {
      ASSERT_TRUE(text.has_value()) << text.error().Text();
      // Read back: the same bytes, size and hot spot.
      auto back = ParseControl(*text);
      ASSERT_TRUE(back.has_value()) << back.error().Text();
      const auto& s = dynamic_cast<const CtlCursorShape&>(**back);
      EXPECT_EQ(s.png, c.shape.png);
      EXPECT_EQ(s.id, c.shape.id);
      EXPECT_EQ(s.hot_x, c.shape.hot_x);
      EXPECT_EQ(s.hot_y, c.shape.hot_y);
      continue;
    }
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().Text(), "marshal ke.control: " + c.text + ": kep: bad message");
  }
}

TEST(CursorShape, Wire) {
  const CtlCursorShape s = Shape(Png(1, 1, 2), 1, 1);
  auto text = MarshalControl(s);
  ASSERT_TRUE(text.has_value());
  const std::string want =
      R"({"t":"cursor.shape","id":")" + s.id +
      R"(","png":"iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAADerb7vAAE=","w":1,"h":1,"hot_x":0,"hot_y":0})";
  EXPECT_EQ(*text, want);

  struct Case {
    std::string msg;
    std::string text;
  };
  const std::string head = R"({"t":"cursor.shape","id":")" + s.id + R"(","png":")";
  const std::string tail = R"(","w":1,"h":1,"hot_x":0,"hot_y":0})";
  const std::string pre = "ke.control \"cursor.shape\": cursor.shape: field \"png\": ";
  const Case cases[] = {
      {head + "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAADerb7vAAE" + tail,
       pre + "base64: illegal base64 data at input byte 47: kep: bad message"},
      {head + "iVBORw0KGgoAAAANSUhEUgAAAAEAAAAB\\r\\nCAYAAADerb7vAAE=" + tail,
       pre + "base64 is not canonical: kep: bad message"},
      {head + "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAADerb7vAAF=" + tail,
       pre + "base64 is not canonical: kep: bad message"},
      {R"({"t":"cursor.shape","id":")" + s.id + R"(","png":7,"w":1,"h":1,"hot_x":0,"hot_y":0})",
       pre + "must be a string: kep: bad message"},
      // A member that failed earlier keeps the png undecoded and the first failure wins.
      {R"({"t":"cursor.shape","id":1,"png":"!","w":1,"h":1,"hot_x":0,"hot_y":0})",
       "ke.control \"cursor.shape\": cursor.shape: field \"id\": must be a string: kep: bad "
       "message"},
      {head + "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAADerb7vAAE=" +
           R"(","w":1,"h":1,"hot_x":0.0,"hot_y":0})",
       "ke.control \"cursor.shape\": cursor.shape: field \"hot_x\": must be an integer: kep: bad "
       "message"},
      {head + "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAADerb7vAAE=" +
           R"(","w":2,"h":1,"hot_x":0,"hot_y":0})",
       "ke.control \"cursor.shape\": cursor.shape: png size differs from w x h: kep: bad "
       "message"},
  };
  for (const Case& c : cases) {
    auto got = ParseControl(c.msg);
    ASSERT_FALSE(got.has_value()) << c.msg;
    EXPECT_EQ(got.error().Text(), c.text);
    EXPECT_EQ(ErrorCode(got.error()), CodeBadRequest);
  }

  // The largest image fits one channel message.
  const CtlCursorShape big = Shape(Png(8, 8, 48000 - 33), 8, 8);
  text = MarshalControl(big);
  ASSERT_TRUE(text.has_value());
  EXPECT_LT(text->size(), 65536u);
  EXPECT_TRUE(ParseControl(*text).has_value());
}

TEST(CursorPos, RangesAndWire) {
  for (const char* msg : {R"({"t":"cursor.pos","x":16777216,"y":-16777216,"visible":true})",
                          R"({"t":"cursor.pos","x":0,"y":0,"visible":false})"}) {
    auto got = ParseControl(msg);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*MarshalControl(got->get()), msg);
  }
  struct Case {
    const char* msg;
    const char* text;
  };
  const Case cases[] = {
      {R"({"t":"cursor.pos","x":16777217,"y":0,"visible":true})",
       "cursor.pos: position (16777217, 0) outside ±16777216: kep: bad message"},
      {R"({"t":"cursor.pos","x":5,"y":-16777217,"visible":true})",
       "cursor.pos: position (5, -16777217) outside ±16777216: kep: bad message"},
      {R"({"t":"cursor.pos","x":5,"y":6})",
       "cursor.pos: field \"visible\": missing: kep: bad message"},
  };
  for (const Case& c : cases) {
    auto got = ParseControl(c.msg);
    ASSERT_FALSE(got.has_value()) << c.msg;
    EXPECT_EQ(got.error().Text(), std::string("ke.control \"cursor.pos\": ") + c.text);
  }
}

}  // namespace
}  // namespace kestrova::kep
