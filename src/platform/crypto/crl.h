// X.509 certificate revocation lists (RFC 5280 section 5) in DER: parsing, the fields the
// revocation cache needs and the signature check against an issuing CA certificate.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/x509.h"

struct X509_crl_st;

namespace kestrova::crypto {

// Bytes that are not exactly one DER-encoded CRL.
inline const base::Error ErrInvalidCRL = base::Error::New("crypto: invalid CRL");

// A parsed revocation list. Immutable; may be read from several threads at once.
class CRL {
 public:
  ~CRL();
  CRL(const CRL&) = delete;
  CRL& operator=(const CRL&) = delete;

  // thisUpdate in Unix seconds.
  int64_t ThisUpdateUnix() const { return this_update_; }
  // The issuer name as DER (compare with the CA's Certificate::SubjectDER).
  const Bytes& IssuerDER() const { return issuer_der_; }
  // The issuer's common name as UTF-8 (the last CN; empty when none).
  const std::string& IssuerCommonName() const { return issuer_cn_; }
  // The serial numbers of the revoked entries as lower-case hexadecimal without leading zeros,
  // with "-" before a negative number.
  const std::vector<std::string>& RevokedSerials() const { return serials_; }
  // True when the list's signature verifies with the public key of ca (false for a null ca).
  bool SignedBy(const Certificate& ca) const;

 private:
  friend base::Result<std::shared_ptr<const CRL>> ParseCRLDER(ByteView der);
  CRL() = default;
  X509_crl_st* crl_ = nullptr;
  int64_t this_update_ = 0;
  Bytes issuer_der_;
  std::string issuer_cn_;
  std::vector<std::string> serials_;
};

// Exactly one DER CRL (trailing bytes refused) with a thisUpdate; ErrInvalidCRL otherwise.
base::Result<std::shared_ptr<const CRL>> ParseCRLDER(ByteView der);

}  // namespace kestrova::crypto
