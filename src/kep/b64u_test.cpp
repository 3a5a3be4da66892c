#include "kep/b64u.h"

#include <gtest/gtest.h>

#include <random>

#include "base/format.h"
#include "kep/codes.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

TEST(B64uTest, DecodeIsStrict) {
  struct Case {
    std::string in;
    std::string want;  // error text; empty for success
  };
  const std::string tail = ": kep: invalid base64url";
  const Case cases[] = {
      {"", ""},
      {"AA", ""},
      {"AAA", ""},
      {"AAAA", ""},
      {"-_8", ""},
      {"AB", "decode base64url: illegal base64 data at input byte 1" + tail},
      {"AAB", "decode base64url: illegal base64 data at input byte 2" + tail},
      {"A", "decode base64url: illegal base64 data at input byte 0" + tail},
      {"AAAAA", "decode base64url: illegal base64 data at input byte 4" + tail},
      {"AA==", "decode base64url: invalid character at offset 2" + tail},
      {"+/8", "decode base64url: invalid character at offset 0" + tail},
      {"ab/8", "decode base64url: invalid character at offset 2" + tail},
      {"AA AA", "decode base64url: invalid character at offset 2" + tail},
      {"AAAA\n", "decode base64url: invalid character at offset 4" + tail},
      {"AA\xC3\xA9", "decode base64url: invalid character at offset 2" + tail},
  };
  for (const auto& c : cases) {
    auto got = DecodeB64u(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Text(), c.want);
      EXPECT_THAT(got.error(), testing::IsError(ErrInvalidB64u));
      EXPECT_EQ(ErrorCode(got.error()), "bad_request");
    }
  }
  EXPECT_EQ(DecodeB64u("AA").value(), crypto::Bytes{0x00});
  EXPECT_EQ(DecodeB64u("-_8").value(), (crypto::Bytes{0xfb, 0xff}));
  EXPECT_TRUE(DecodeB64u("").value().empty());
}

TEST(B64uTest, RoundTripAndRFC4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, enc] : vectors) {
    EXPECT_EQ(EncodeB64u(crypto::AsBytes(plain)), enc);
    EXPECT_EQ(DecodeB64u(enc).value(), crypto::Bytes(plain.begin(), plain.end()));
  }
  std::mt19937 rng(7);
  for (int n = 0; n < 70; ++n) {
    crypto::Bytes b(static_cast<size_t>(n));
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    const std::string enc = EncodeB64u(b);
    EXPECT_EQ(enc.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(DecodeB64u(enc).value(), b);
  }
}

TEST(B64uTest, DecodeSize) {
  const crypto::Bytes key(32, 0x5a);
  const std::string enc = EncodeB64u(key);
  ASSERT_EQ(enc.size(), 43u);
  EXPECT_EQ(DecodeB64uSize(enc, 32).value(), key);
  auto bad = DecodeB64uSize(enc, 31);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "decode base64url: got 32 bytes, want 31: kep: invalid base64url");
  EXPECT_THAT(bad.error(), testing::IsError(ErrInvalidB64u));
}

TEST(B64uTest, JSONForm) {
  B64u b{{0xfb, 0xff, 0x00}};
  EXPECT_EQ(b.MarshalJSON(), "\"-_8A\"");
  B64u back;
  EXPECT_FALSE(back.UnmarshalJSON(" \"-_8A\" "));
  EXPECT_EQ(back, b);

  for (const char* notString : {"12", "null", "[\"AA\"]", "{\"a\":1"}) {
    B64u x;
    base::Error err = x.UnmarshalJSON(notString);
    ASSERT_TRUE(err) << notString;
    EXPECT_EQ(err.Text().rfind("decode base64url: kep: invalid base64url: ", 0), 0u) << err.Text();
    EXPECT_THAT(err, testing::IsError(ErrInvalidB64u));
  }
  B64u x;
  base::Error err = x.UnmarshalJSON("\"AA==\"");
  EXPECT_EQ(err.Text(), "decode base64url: invalid character at offset 2: kep: invalid base64url");
}

}  // namespace
}  // namespace kestrova::kep
