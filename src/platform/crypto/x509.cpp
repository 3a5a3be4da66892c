// X.509 certificates in DER.
#include <openssl/x509.h>

#include "base/format.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/internal.h"

namespace kestrova::crypto {

base::Result<X509Ptr> ParseCertificateDER(ByteView der) {
  if (der.empty()) return base::Fail(base::Errorf("%w: empty input", ErrInvalidCertificate));
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    const std::string detail = internal::DrainErrors();
    return base::Fail(
        base::Errorf("%w: %s", ErrInvalidCertificate, detail.empty() ? "malformed DER" : detail));
  }
  if (p != der.data() + der.size()) {
    return base::Fail(base::Errorf("%w: %d trailing bytes after the certificate",
                                   ErrInvalidCertificate, der.data() + der.size() - p));
  }
  return cert;
}

Bytes CertificateDER(X509* cert) {
  const int n = cert ? i2d_X509(cert, nullptr) : -1;
  if (n <= 0) {
    internal::DrainErrors();
    return {};
  }
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  if (i2d_X509(cert, &p) != n) internal::Fatal("certificate encoding");
  return out;
}

}  // namespace kestrova::crypto
