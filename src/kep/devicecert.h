// The device certificate profile: a short-lived Ed25519 client certificate issued by a Device
// CA, naming one device by its URI "kep://device/<ID>" and its dashed ID as the only subject
// attribute.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "kep/cert.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/x509.h"

namespace kestrova::kep {

inline constexpr std::string_view kDeviceURIPrefix = "kep://device/";
// End of validity minus start; exactly this much is allowed.
inline constexpr base::Duration kMaxDeviceLeafLifetime =
    std::chrono::hours(30 * 24) + std::chrono::seconds(300);

struct DeviceChainOptions {
  // The device ID the certificate must name, in wire form (9 digits); empty: no expectation.
  std::string ExpectID;
  // The key the certificate must carry (for example an envelope's "from_pub"); absent: no
  // expectation. A present key of any other value, the empty one included, never matches.
  std::optional<crypto::Bytes> ExpectPub;
  // Required. Asked about the leaf and then about the Device CA, on the caller's thread, only
  // after every other rule has passed; true means revoked. An exception thrown by it fails the
  // check.
  std::function<bool(const crypto::Certificate& cert)> IsRevoked;
};

struct DeviceCert {
  std::string ID;                 // wire form, from the leaf's URI
  std::array<uint8_t, 32> Key{};  // the leaf's Ed25519 public key
  crypto::Certificate Leaf;
  crypto::Certificate CA;  // the Device CA

  // A copy sharing the same (immutable) certificates.
  DeviceCert Clone() const { return *this; }
};

// Checks a device's chain (DER, leaf first, 2 to 4 certificates; a third and fourth must parse
// but are otherwise ignored) against roots at now. Failures wrap an ErrCert* value, or
// ErrSenderKeyMismatch (ExpectPub) or ErrCertRevoked (IsRevoked); a missing IsRevoked fails
// at once with "kep: verify device chain: IsRevoked is required".
base::Result<DeviceCert> VerifyDeviceChain(std::span<const crypto::Bytes> chain,
                                           const CertList* roots, base::Time now,
                                           const DeviceChainOptions& options);

// The device ID from the leaf's one subjectAltName URI, or the detail text of why not.
std::expected<std::string, std::string> deviceSANID(const crypto::Certificate& leaf);

}  // namespace kestrova::kep
