#include "update/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/error_matchers.h"
#include "update/errors.h"

namespace kestrova::update {
namespace {

using testing::IsError;

TEST(VersionTest, AcceptedTextsRoundTrip) {
  for (const char* text :
       {"0.0.0", "1.2.3", "1.2.3-rc-1", "1.2.3-0", "1.2.3-rc.1", "1.0.0-alpha.beta.1",
        "18446744073709551615.0.1", "1.2.3-18446744073709551616", "1.2.3--", "1.2.3-0a"}) {
    auto v = ParseVersion(text);
    ASSERT_OK(v) << text;
    EXPECT_EQ(v->String(), text);
  }
  auto v = ParseVersion("1.2.3-rc-1");
  ASSERT_OK(v);
  EXPECT_EQ(v->Pre, std::vector<std::string>{"rc-1"});
  EXPECT_EQ(v->Major, 1u);
  EXPECT_EQ(v->Minor, 2u);
  EXPECT_EQ(v->Patch, 3u);
}

TEST(VersionTest, RefusedTexts) {
  const std::string sixtyFive = "1.2.3-" + std::string(59, 'a');
  ASSERT_EQ(sixtyFive.size(), 65u);
  const std::string sixtyFour = "1.2.3-" + std::string(58, 'a');
  EXPECT_OK(ParseVersion(sixtyFour));
  for (const std::string& text :
       {std::string(""), std::string("1.2"), std::string("1.2.3.4"), std::string("1.2.3-"),
        std::string("1.2.3-01"), std::string("1.2.3-a..b"), std::string("01.2.3"),
        std::string("1.02.3"), std::string("1.2.3+build"), std::string("v1.2.3"),
        std::string("1.2.3-a_b"), std::string("18446744073709551616.0.0"), std::string("1..3"),
        std::string(" 1.2.3"), std::string("1.2.3-rc.1."), std::string("-1.2.3"), sixtyFive}) {
    auto v = ParseVersion(text);
    ASSERT_FALSE(v) << text;
    EXPECT_THAT(v.error(), IsError(ErrNotSemver));
  }
  EXPECT_EQ(ParseVersion("1.2").error().Text(), "update: not a semantic version: \"1.2\"");
}

TEST(VersionTest, PrecedenceChain) {
  const std::vector<std::string> chain = {
      "0.9.9",       "1.0.0-1",       "1.0.0-a",
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
      "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
      "1.0.0-rc.1",  "1.0.0",         "1.0.1",
      "1.1.0",       "2.0.0",
  };
  for (size_t i = 0; i < chain.size(); ++i) {
    for (size_t j = 0; j < chain.size(); ++j) {
      auto a = ParseVersion(chain[i]);
      auto b = ParseVersion(chain[j]);
      ASSERT_OK(a);
      ASSERT_OK(b);
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(a->Compare(*b), want) << chain[i] << " vs " << chain[j];
    }
  }
  // An all-digit identifier too large for 64 bits compares as text (above any number).
  auto big = ParseVersion("1.0.0-18446744073709551616");
  auto small = ParseVersion("1.0.0-18446744073709551615");
  auto alpha = ParseVersion("1.0.0-a");
  EXPECT_EQ(big->Compare(*small), 1);
  EXPECT_EQ(big->Compare(*alpha), -1);  // "1..." < "a" by bytes
  // Numeric identifiers compare by value even beyond 32 bits.
  EXPECT_EQ(ParseVersion("1.0.0-4294967296")->Compare(*ParseVersion("1.0.0-4294967295")), 1);
}

TEST(VersionTest, DevelopmentVersionsAndChannels) {
  EXPECT_TRUE(ParseVersion("0.0.0")->IsDev());
  EXPECT_TRUE(ParseVersion("0.0.0-rc.1")->IsDev());
  EXPECT_FALSE(ParseVersion("0.0.1")->IsDev());
  EXPECT_FALSE(ParseVersion("0.1.0-dev")->IsDev());
  EXPECT_TRUE(ValidChannel("stable"));
  EXPECT_TRUE(ValidChannel("alpha"));
  EXPECT_FALSE(ValidChannel("android"));
  EXPECT_FALSE(ValidChannel("Stable"));
  EXPECT_TRUE(ValidManifestChannel("android"));
  EXPECT_FALSE(ValidManifestChannel("beta"));
  EXPECT_FALSE(ValidManifestChannel(""));
}

}  // namespace
}  // namespace kestrova::update
