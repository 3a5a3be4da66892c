// OpenSSL's own objects behind the crypto layer's types, for the platform layer only (TLS, and
// the test PKI that mints certificates). Everything outside src/platform uses Certificate,
// KeyHandle and the key classes instead.
#pragma once

#include <openssl/types.h>

#include <memory>

#include "base/error.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/x509.h"

namespace kestrova::crypto {

struct X509Deleter {
  void operator()(X509* p) const;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// A new reference to the same certificate or key (OpenSSL reference counting).
X509Ptr UpRef(X509* cert);
EvpPkeyPtr UpRef(EVP_PKEY* key);

// Exactly one DER certificate; trailing bytes are refused (ErrInvalidCertificate).
base::Result<X509Ptr> ParseCertificateDER(ByteView der);
Bytes CertificateDER(X509* cert);

// Verifies a DER ECDSA signature over SHA-256(msg). False (never an error) when pub is null or
// not a P-256 key, or the signature is malformed or wrong.
bool EcdsaP256Verify(EVP_PKEY* pub, ByteView msg, ByteView der_sig);

// Parses a SubjectPublicKeyInfo DER public key (any type OpenSSL knows); refuses trailing bytes.
base::Result<EvpPkeyPtr> ParsePublicKeyDER(ByteView der);

// The objects behind our handles (borrowed; null for a null handle), and handles adopting a
// new reference to OpenSSL's objects.
X509* Native(const Certificate& cert);
EVP_PKEY* Native(const KeyHandle& key);
Certificate AdoptCertificate(X509Ptr cert);
KeyHandle AdoptKey(EvpPkeyPtr key);

}  // namespace kestrova::crypto
