#include "platform/crypto/crl.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "testing/crl.h"
#include "testing/error_matchers.h"
#include "testing/pki.h"

namespace kestrova::crypto {
namespace {

using kestrova::testing::IsError;
using kestrova::testing::MintCRL;
using kestrova::testing::MustMint;

TEST(CRL, ParsesWhatTheCacheNeeds) {
  auto ca = MustMint({.common_name = "List Issuer", .is_ca = true}, nullptr);
  auto other = MustMint({.common_name = "Other", .is_ca = true}, nullptr);
  const base::Time tu = base::FromUnixSeconds(1'700'000'000);
  auto der = MintCRL({.this_update = tu, .revoked = {"0A", "00ff01", "1"}}, ca);
  ASSERT_OK(der);
  auto crl = ParseCRLDER(*der);
  ASSERT_OK(crl);
  EXPECT_EQ((*crl)->ThisUpdateUnix(), 1'700'000'000);
  EXPECT_EQ((*crl)->IssuerCommonName(), "List Issuer");
  EXPECT_EQ((*crl)->IssuerDER(), ca.cert.SubjectDER());
  auto serials = (*crl)->RevokedSerials();
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, (std::vector<std::string>{"1", "a", "ff01"}));
  EXPECT_TRUE((*crl)->SignedBy(ca.cert));
  EXPECT_FALSE((*crl)->SignedBy(other.cert));
  EXPECT_FALSE((*crl)->SignedBy(Certificate()));
}

TEST(CRL, RefusesWhatIsNotExactlyOneList) {
  auto ca = MustMint({.common_name = "L", .is_ca = true}, nullptr);
  auto der = MintCRL({}, ca);
  ASSERT_OK(der);
  std::vector<std::vector<uint8_t>> bad = {{}, {0x30, 0x00}, {0x01, 0x02, 0x03}, ca.der};
  auto trailing = *der;
  trailing.push_back(0);
  bad.push_back(trailing);
  auto cut = *der;
  cut.resize(cut.size() / 2);
  bad.push_back(cut);
  for (const auto& b : bad) {
    auto got = ParseCRLDER(b);
    EXPECT_THAT(got, IsError(ErrInvalidCRL));
  }
}

}  // namespace
}  // namespace kestrova::crypto
