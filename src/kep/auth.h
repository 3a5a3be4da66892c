// The proofs a device signs for the service with its device key: the signalling login, the
// enrolment and renewal of its certificate, and the account API's per-request signature. Each
// signed byte string begins with its own context label, so a proof made for one purpose never
// verifies as another.
#pragma once

#include <string_view>

#include "base/error.h"
#include "platform/crypto/crypto.h"

namespace kestrova::kep {

// The service's challenge nonce and the TLS channel binding of the login proof.
inline constexpr size_t kProofNonceSize = 32;
inline constexpr size_t kChannelBindingSize = 32;
// Bounds of the HTTP request signature's method (A-Z) and path (0x21..0x7E, leading '/').
inline constexpr size_t kMaxHTTPMethodSize = 16;
inline constexpr size_t kMaxHTTPPathSize = 2048;

// label(10) || nonce(32) || device ID(9) || channel binding(32): 83 bytes.
base::Result<crypto::Bytes> AuthSignedBytes(crypto::ByteView nonce, std::string_view id,
                                            crypto::ByteView binding);
// label(12) || nonce(32) || SHA-256(CSR DER)(32): 76 bytes.
base::Result<crypto::Bytes> EnrollSignedBytes(crypto::ByteView nonce, crypto::ByteView csrDER);
// label(11) || nonce(32) || device ID(9): 52 bytes.
base::Result<crypto::Bytes> RenewSignedBytes(crypto::ByteView nonce, std::string_view id);
// label(10) || nonce(32) || method || ' ' || path || SHA-256(body)(32): 75 + method + path bytes.
base::Result<crypto::Bytes> HTTPSignedBytes(crypto::ByteView nonce, std::string_view method,
                                            std::string_view path, crypto::ByteView body);

// Pure Ed25519 signature (64 bytes) with a 64-byte private key (seed || public).
base::Result<crypto::Bytes> SignProof(crypto::ByteView privateKey, crypto::ByteView message);
// Null when sig is a valid signature of message under the 32-byte public key. A signature of
// the wrong length is reported like one that does not verify (ErrBadSignature).
base::Error VerifyProof(crypto::ByteView publicKey, crypto::ByteView message, crypto::ByteView sig);

}  // namespace kestrova::kep
