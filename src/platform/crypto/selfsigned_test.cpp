#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <set>
#include <string>

#include "platform/crypto/crypto.h"
#include "platform/crypto/native.h"
#include "platform/crypto/x509.h"
#include "testing/error_matchers.h"

namespace kestrova::crypto {
namespace {

// What a peer checking the certificate relies on: it reads back as what was asked for, it is
// its own issuer, it certifies exactly the key it was made for, and only within its validity.
TEST(SelfSignTest, CertifiesTheKeyWithTheProfile) {
  struct Case {
    const char* name;
    SelfSignedProfile profile;
  };
  const Case cases[] = {
      {"a month around 2023", {"kestrova", 1'700'000'000 - 86'400, 1'700'000'000 + 30 * 86'400}},
      // UTCTime ends with 2049; later years need the other time form.
      {"across 2050", {"k\xc3\xa9strova", 2'524'607'999 - 3600, 2'524'608'000 + 3600}},
      {"one second", {"x", 1'000'000'000, 1'000'000'001}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    const EcdsaP256Key key = EcdsaP256Key::Generate();
    auto cert = SelfSignCertificate(key, c.profile);
    ASSERT_OK(cert);
    EXPECT_EQ(ERR_peek_error(), 0u);

    auto reread = Certificate::ParseDER(cert->DER());
    ASSERT_OK(reread);
    EXPECT_EQ(reread->DER(), cert->DER());
    EXPECT_EQ(reread->Version(), 3);
    EXPECT_EQ(reread->CommonName(), c.profile.common_name);
    ASSERT_EQ(reread->Subject().size(), 1u);
    EXPECT_EQ(reread->Subject()[0].oid, kOidCommonName);
    EXPECT_EQ(reread->SubjectDER(), reread->IssuerDER());
    EXPECT_EQ(reread->NotBeforeUnix(), c.profile.not_before_unix);
    EXPECT_EQ(reread->NotAfterUnix(), c.profile.not_after_unix);
    EXPECT_TRUE(reread->Extensions().empty());
    EXPECT_EQ(X509_get_signature_nid(Native(*reread)), NID_ecdsa_with_SHA256);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(Native(*reread)), key.pkey()), 1);
    EXPECT_OK(reread->CheckSignatureFrom(*reread));

    const Certificate roots[] = {*reread};
    EXPECT_OK(VerifyPath(*reread, {}, roots, c.profile.not_before_unix));
    EXPECT_OK(VerifyPath(*reread, {}, roots, c.profile.not_after_unix - 1));
    EXPECT_FALSE(VerifyPath(*reread, {}, roots, c.profile.not_before_unix - 1).has_value());
    EXPECT_FALSE(VerifyPath(*reread, {}, roots, c.profile.not_after_unix).has_value());
  }
}

// Serials are random, positive and fit 8 DER bytes; a peer that sees two certificates of the
// same issuer name with one serial may take them for one.
TEST(SelfSignTest, SerialsArePositiveAndDiffer) {
  const EcdsaP256Key key = EcdsaP256Key::Generate();
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto cert = SelfSignCertificate(key, {"kestrova", 0, 3600});
    ASSERT_OK(cert);
    const std::string serial = cert->SerialHex();
    ASSERT_FALSE(serial.empty());
    EXPECT_NE(serial[0], '-') << serial;
    EXPECT_LE(serial.size(), 16u) << serial;
    if (serial.size() == 16u) {
      EXPECT_LT(serial[0], '8') << serial;
    }
    seen.insert(serial);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(SelfSignTest, RefusesAnEmptyKeyAndABackwardValidity) {
  EcdsaP256Key moved = EcdsaP256Key::Generate();
  const EcdsaP256Key key = std::move(moved);
  struct Case {
    const char* name;
    const EcdsaP256Key* key;
    SelfSignedProfile profile;
  };
  const Case cases[] = {
      {"moved-from key", &moved, {"kestrova", 0, 3600}},  // NOLINT(bugprone-use-after-move)
      {"ends before it begins", &key, {"kestrova", 3600, 3599}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ERR_clear_error();
    auto cert = SelfSignCertificate(*c.key, c.profile);
    ASSERT_FALSE(cert.has_value());
    EXPECT_THAT(cert.error(), testing::IsError(ErrInvalidKey));
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

}  // namespace
}  // namespace kestrova::crypto
