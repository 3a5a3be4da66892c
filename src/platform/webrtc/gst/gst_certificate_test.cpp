// The connection's DTLS certificate, as a partner's handshake and fingerprint check see it.
#include <gtest/gtest.h>

#include <string>

#include "base/clock.h"
#include "base/time.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/native.h"
#include "platform/crypto/x509.h"
#include "platform/webrtc/gst/gst.h"
#include "testing/error_matchers.h"

namespace kestrova::webrtc {
namespace {

std::string KeyText(const Certificate& c) {
  return c.keyPEM ? std::string(reinterpret_cast<const char*>(c.keyPEM->data()), c.keyPEM->size())
                  : std::string();
}

TEST(GstCertificateTest, FreshSelfSignedP256CertificateWithItsKey) {
  auto stack = NewGstStack();
  ASSERT_OK(stack);
  const int64_t now = base::UnixSeconds(base::SystemClock().Now());
  auto a = (*stack)->NewCertificate();
  ASSERT_OK(a);
  auto b = (*stack)->NewCertificate();
  ASSERT_OK(b);

  // The PEM webrtcbin is given and the DER the fingerprint names are one certificate.
  auto blocks = crypto::DecodePEMBlocks(a->certPEM);
  ASSERT_OK(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ((*blocks)[0].type, "CERTIFICATE");
  EXPECT_EQ((*blocks)[0].bytes, a->der);

  auto cert = crypto::Certificate::ParseDER(a->der);
  ASSERT_OK(cert);
  EXPECT_EQ(cert->SubjectDER(), cert->IssuerDER());
  EXPECT_OK(cert->CheckSignatureFrom(*cert));
  // Valid from a day back (a partner's clock may run behind) for a month; the bounds leave
  // room for a slow machine between reading the clock and making the certificate.
  constexpr int64_t kDay = 24 * 3600, kSlack = 600;
  ASSERT_TRUE(cert->NotBeforeUnix().has_value());
  ASSERT_TRUE(cert->NotAfterUnix().has_value());
  EXPECT_NEAR(*cert->NotBeforeUnix(), now - kDay, kSlack);
  EXPECT_NEAR(*cert->NotAfterUnix(), now + 30 * kDay, kSlack);

  // The key is a P-256 private key, and the one the certificate certifies.
  auto key = crypto::EcdsaP256Key::FromPEM(KeyText(*a));
  ASSERT_OK(key);
  const crypto::Bytes msg{1, 2, 3};
  EXPECT_TRUE(crypto::EcdsaP256Verify(crypto::Native(cert->PublicKey()), msg, key->Sign(msg)));

  // Every connection has its own.
  EXPECT_NE(a->der, b->der);
  EXPECT_NE(KeyText(*a), KeyText(*b));
  auto other = crypto::Certificate::ParseDER(b->der);
  ASSERT_OK(other);
  EXPECT_NE(cert->SerialHex(), other->SerialHex());
}

}  // namespace
}  // namespace kestrova::webrtc
