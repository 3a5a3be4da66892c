// The DTLS certificate fingerprint of a signed SDP. Offers and answers travel inside signed
// session bodies, so the fingerprint they announce is as trustworthy as the signature; the
// receiving side pins the DTLS certificate its peer presents to it.
//
// Only SHA-256 fingerprints are accepted. An SDP must give one at session level, or in every
// media section, or both; each level carries at most one, and all it gives must be equal.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrova::kep {

// The SHA-256 digest of the DER encoding of a DTLS certificate.
struct DTLSFingerprint {
  std::array<uint8_t, 32> digest{};

  // 32 upper-case hexadecimal pairs joined by ":" (95 characters), no algorithm prefix.
  std::string String() const;

  friend bool operator==(const DTLSFingerprint&, const DTLSFingerprint&) = default;
};

inline constexpr size_t kMaxSDPBytes = 65536;

// The one fingerprint the SDP text announces. Every error wraps ErrBadFingerprint.
base::Result<DTLSFingerprint> ExtractDTLSFingerprint(std::string_view sdp);

// The fingerprint of a certificate: SHA-256 of its DER bytes. The certificate is not parsed.
DTLSFingerprint CertFingerprint(std::span<const uint8_t> der);

}  // namespace kestrova::kep
