#include "kep/sas.h"

#include <gtest/gtest.h>

#include "kep/codes.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

SessionID SasSid(uint32_t n) {
  SessionID sid{};
  for (size_t i = 0; i < sid.size(); ++i) sid[i] = static_cast<uint8_t>(i);
  sid[12] = static_cast<uint8_t>(n >> 24);
  sid[13] = static_cast<uint8_t>(n >> 16);
  sid[14] = static_cast<uint8_t>(n >> 8);
  sid[15] = static_cast<uint8_t>(n);
  return sid;
}

TEST(SasTest, ShapeOrderAndFrozenValue) {
  SessionID sid{};
  for (size_t i = 0; i < sid.size(); ++i) sid[i] = static_cast<uint8_t>(i);
  const crypto::Bytes host(32, 1), viewer(32, 2);
  // Pinned: both sides of a session (and older installations) must derive the same digits.
  EXPECT_EQ(SAS(sid, host, viewer).value(), "881 684");
  EXPECT_EQ(SAS(sid, viewer, host).value(), "281 829");  // the roles matter

  // Small reduced values keep their leading zeros in both groups.
  bool sawLeadingZeros = false;
  for (uint32_t n = 0; n < 20000 && !sawLeadingZeros; ++n) {
    const std::string s = SAS(SasSid(n), host, viewer).value();
    ASSERT_EQ(s.size(), 7u);
    for (size_t i : {0, 1, 2, 4, 5, 6}) ASSERT_TRUE(s[i] >= '0' && s[i] <= '9') << s;
    ASSERT_EQ(s[3], ' ');
    sawLeadingZeros = s.starts_with("000 ");
  }
  EXPECT_TRUE(sawLeadingZeros);
}

TEST(SasTest, KeySizes) {
  SessionID sid{};
  auto bad = SAS(sid, crypto::Bytes(31, 0), crypto::Bytes(32, 0));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(),
            "SAS: host key 31 bytes, viewer key 32 bytes, want 32: kep: invalid key");
  EXPECT_THAT(bad.error(), testing::IsError(ErrInvalidKey));
  EXPECT_FALSE(SAS(sid, crypto::Bytes(32, 0), crypto::Bytes(33, 0)).has_value());
}

}  // namespace
}  // namespace kestrova::kep
