#include "testing/crl.h"

#include <openssl/bn.h>
#include <openssl/x509.h>

#include "base/clock.h"
#include "platform/crypto/native.h"

namespace kestrova::testing {

base::Result<std::vector<uint8_t>> MintCRL(const CRLSpec& spec, const MintedCert& issuer) {
  X509_CRL* crl = X509_CRL_new();
  if (!crl) return base::Fail(base::Error::New("mint CRL: out of memory"));
  std::unique_ptr<X509_CRL, void (*)(X509_CRL*)> owner(crl, X509_CRL_free);
  base::Time tu = spec.this_update;
  if (tu == base::Time{}) tu = base::SystemClock().Now() - base::hours(1);
  auto asn1 = [](base::Time t) {
    return ASN1_TIME_set(nullptr, static_cast<time_t>(base::UnixSeconds(t)));
  };
  ASN1_TIME* t1 = asn1(tu);
  bool ok =
      X509_CRL_set_version(crl, 1) == 1 &&
      X509_CRL_set_issuer_name(crl, X509_get_subject_name(crypto::Native(issuer.cert))) == 1 &&
      X509_CRL_set1_lastUpdate(crl, t1) == 1;
  ASN1_TIME_free(t1);
  if (ok && spec.next_update) {
    ASN1_TIME* t2 = asn1(*spec.next_update);
    ok = X509_CRL_set1_nextUpdate(crl, t2) == 1;
    ASN1_TIME_free(t2);
  }
  for (const std::string& serial : spec.revoked) {
    if (!ok) break;
    X509_REVOKED* r = X509_REVOKED_new();
    BIGNUM* bn = nullptr;
    ok = BN_hex2bn(&bn, serial.c_str()) > 0;
    ASN1_INTEGER* s = ok ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    BN_free(bn);
    ASN1_TIME* when = asn1(tu);
    ok = r && s && when && X509_REVOKED_set_serialNumber(r, s) == 1 &&
         X509_REVOKED_set_revocationDate(r, when) == 1 && X509_CRL_add0_revoked(crl, r) == 1;
    ASN1_INTEGER_free(s);
    ASN1_TIME_free(when);
    if (!ok) X509_REVOKED_free(r);
  }
  if (ok) ok = X509_CRL_sort(crl) == 1;
  EVP_PKEY* key =
      crypto::Native(spec.signing_key_override ? spec.signing_key_override : issuer.key);
  if (ok) ok = X509_CRL_sign(crl, key, nullptr) > 0;
  if (!ok) return base::Fail(base::Error::New("mint CRL: OpenSSL failed"));
  unsigned char* der = nullptr;
  const int n = i2d_X509_CRL(crl, &der);
  if (n <= 0) return base::Fail(base::Error::New("mint CRL: encoding failed"));
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace kestrova::testing
