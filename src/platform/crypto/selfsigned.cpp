// Self-signed certificates for keys that prove nothing but their own possession (a DTLS
// endpoint's, say, which the other side pins by digest).
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "base/format.h"
#include "platform/crypto/internal.h"
#include "platform/crypto/native.h"
#include "platform/crypto/x509.h"

namespace kestrova::crypto {
namespace {

using SelfSignedBignumPtr = std::unique_ptr<BIGNUM, internal::FreeWith<BIGNUM, BN_free>>;

// A random positive serial: 8 bytes with the top bit clear, so its DER stays within 8 bytes.
bool SetRandomSerial(X509* cert) {
  uint8_t serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return false;
  serial[0] &= 0x7f;
  SelfSignedBignumPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool SetSelfSignedName(X509* cert, const std::string& commonName) {
  X509_NAME* name = X509_get_subject_name(cert);
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(commonName.data()),
                                    static_cast<int>(commonName.size()), -1, 0) == 1 &&
         X509_set_issuer_name(cert, name) == 1;
}

}  // namespace

base::Result<Certificate> SelfSignCertificate(const EcdsaP256Key& key,
                                              const SelfSignedProfile& profile) {
  if (key.pkey() == nullptr) return base::Fail(base::Errorf("%w: empty ECDSA key", ErrInvalidKey));
  if (profile.not_after_unix < profile.not_before_unix) {
    return base::Fail(base::Errorf("%w: validity ends before it begins", ErrInvalidKey));
  }
  X509Ptr cert(X509_new());
  const bool ok =
      cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 && SetRandomSerial(cert.get()) &&
      ASN1_TIME_set(X509_getm_notBefore(cert.get()),
                    static_cast<time_t>(profile.not_before_unix)) != nullptr &&
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(profile.not_after_unix)) !=
          nullptr &&
      X509_set_pubkey(cert.get(), key.pkey()) == 1 &&
      SetSelfSignedName(cert.get(), profile.common_name) &&
      X509_sign(cert.get(), key.pkey(), EVP_sha256()) > 0;
  if (!ok) return base::Fail(internal::OpenSSLFailure("self-signed certificate"));
  return AdoptCertificate(std::move(cert));
}

}  // namespace kestrova::crypto
