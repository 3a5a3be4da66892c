// Revocation lists in DER.
#include "platform/crypto/crl.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <cctype>
#include <ctime>

#include "base/format.h"
#include "platform/crypto/internal.h"
#include "platform/crypto/native.h"

namespace kestrova::crypto {
namespace {

Bytes nameDER(const X509_NAME* name) {
  if (!name) return {};
  unsigned char* out = nullptr;
  const int n = i2d_X509_NAME(name, &out);
  if (n <= 0) {
    internal::DrainErrors();
    return {};
  }
  Bytes b(out, out + n);
  OPENSSL_free(out);
  return b;
}

std::string lastCN(const X509_NAME* name) {
  std::string cn;
  int idx = -1;
  while ((idx = X509_NAME_get_index_by_NID(name, NID_commonName, idx)) >= 0) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, s);
    if (n >= 0) {
      cn.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
    } else {
      internal::DrainErrors();
      cn.clear();
    }
  }
  return cn;
}

bool serialHex(const ASN1_INTEGER* serial, std::string* out) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (!bn) return false;
  char* hex = BN_bn2hex(bn);
  const bool negative = BN_is_negative(bn);
  BN_free(bn);
  if (!hex) return false;
  std::string h = hex;
  OPENSSL_free(hex);
  if (!h.empty() && h[0] == '-') h.erase(0, 1);
  size_t nz = h.find_first_not_of('0');
  h = nz == std::string::npos ? "0" : h.substr(nz);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  *out = (negative ? "-" : "") + h;
  return true;
}

}  // namespace

CRL::~CRL() { X509_CRL_free(crl_); }

bool CRL::SignedBy(const Certificate& ca) const {
  X509* native = Native(ca);
  if (!native) return false;
  EVP_PKEY* pub = X509_get0_pubkey(native);
  const bool ok = pub && X509_CRL_verify(crl_, pub) == 1;
  internal::DrainErrors();
  return ok;
}

base::Result<std::shared_ptr<const CRL>> ParseCRLDER(ByteView der) {
  if (der.empty()) return base::Fail(base::Errorf("%w: empty input", ErrInvalidCRL));
  const unsigned char* p = der.data();
  X509_CRL* raw = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size()));
  if (!raw) {
    const std::string detail = internal::DrainErrors();
    return base::Fail(
        base::Errorf("%w: %s", ErrInvalidCRL, detail.empty() ? "malformed DER" : detail));
  }
  std::shared_ptr<CRL> crl(new CRL());
  crl->crl_ = raw;
  if (p != der.data() + der.size()) {
    return base::Fail(base::Errorf("%w: %d trailing bytes after the list", ErrInvalidCRL,
                                   der.data() + der.size() - p));
  }
  const ASN1_TIME* tu = X509_CRL_get0_lastUpdate(raw);
  struct tm tm {};
  if (!tu || ASN1_TIME_to_tm(tu, &tm) != 1) {
    internal::DrainErrors();
    return base::Fail(base::Errorf("%w: bad thisUpdate", ErrInvalidCRL));
  }
  crl->this_update_ = static_cast<int64_t>(timegm(&tm));
  crl->issuer_der_ = nameDER(X509_CRL_get_issuer(raw));
  crl->issuer_cn_ = lastCN(X509_CRL_get_issuer(raw));
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(raw);
  for (int i = 0; revoked && i < sk_X509_REVOKED_num(revoked); ++i) {
    const ASN1_INTEGER* serial = X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i));
    std::string hex;
    // An entry without a usable serial number names no certificate.
    if (serial && serialHex(serial, &hex)) crl->serials_.push_back(std::move(hex));
  }
  internal::DrainErrors();
  return std::shared_ptr<const CRL>(std::move(crl));
}

}  // namespace kestrova::crypto
