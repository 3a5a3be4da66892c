#include "kep/id.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "kep/codes.h"
#include "testing/error_matchers.h"

namespace kestrova::kep {
namespace {

TEST(IdTest, ValidIDRunsTheDammCheck) {
  const std::pair<const char*, bool> cases[] = {
      {"123456786", true},    {"123456787", false},  // one digit changed
      {"123456768", false},                          // adjacent digits swapped
      {"123-456-786", false},                        // display form
      {"12345678", false},    {"1234567860", false},
      {"023456789", false},  // passes the check digit but starts with 0
      {"12345678a", false},   {"", false},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(ValidID(id), want) << id;

  // Every single wrong digit and every adjacent swap of different digits is caught.
  const std::string good = "123456786";
  for (size_t i = 0; i < good.size(); ++i) {
    for (char d = '0'; d <= '9'; ++d) {
      if (d == good[i]) continue;
      std::string bad = good;
      bad[i] = d;
      EXPECT_FALSE(ValidID(bad)) << bad;
    }
    if (i + 1 < good.size() && good[i] != good[i + 1]) {
      std::string swapped = good;
      std::swap(swapped[i], swapped[i + 1]);
      EXPECT_FALSE(ValidID(swapped)) << swapped;
    }
  }
}

TEST(IdTest, ParseIDDropsSpacesAndDashesOnly) {
  for (const char* in :
       {"123456786", "123-456-786", " 123-456 786 ", "1-2-3 4 5--6786", "-123456786-"}) {
    auto got = ParseID(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(*got, "123456786");
  }
  for (const char* in : {"123.456.786", "123\t456786",
                         "123\xC2\xA0"
                         "456786",
                         "\xEF\xBC\x91"
                         "23456786",
                         "123456787", "", "023456789"}) {
    auto got = ParseID(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_EQ(got.error().Text(), base::Sprintf("parse ID %q: kep: invalid device ID", in));
    EXPECT_THAT(got.error(), testing::IsError(ErrInvalidID));
  }
}

TEST(IdTest, FormatIDAndURI) {
  EXPECT_EQ(FormatID("123456786"), "123-456-786");
  EXPECT_EQ(FormatID("023456789"), "023-456-789");  // no check
  EXPECT_EQ(FormatID("1234567860"), "1234567860");
  EXPECT_EQ(FormatID("12345678a"), "12345678a");
  EXPECT_EQ(FormatID("123-456-786"), "123-456-786");
  EXPECT_EQ(DeviceURI("123456786"), "kep://device/123456786");
  EXPECT_TRUE(isDigits(""));
  EXPECT_FALSE(isDigits("12a"));
}

}  // namespace
}  // namespace kestrova::kep
