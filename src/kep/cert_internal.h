// Steps shared by the service and device chain checks; for kep's own sources and tests only.
// Each takes the context text that begins its errors.
#pragma once

#include <span>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "kep/cert.h"
#include "platform/crypto/x509.h"

namespace kestrova::kep::internal {

struct ParsedChain {
  crypto::Certificate leaf;
  crypto::Certificate intermediate;
};

// Parses every certificate of chain (count and size limits first) and returns the first two.
base::Result<ParsedChain> parseChain(std::string_view context,
                                     std::span<const crypto::Bytes> chain);

// Which extended key usage a chain must allow.
enum class RequiredUsage { kServerAuth, kClientAuth };

// Builds and verifies leaf -> intermediate -> root with only the given certificates, at now
// clamped into the common validity window of leaf and intermediate.
base::Error verifyPath(std::string_view context, const crypto::Certificate& leaf,
                       const crypto::Certificate& intermediate, const CertList* roots,
                       base::Time now, RequiredUsage usage);

// Validity of one certificate at now, with kCertClockSkew at both ends (inclusive).
base::Error checkValidity(std::string_view context, const crypto::Certificate& cert,
                          base::Time now);

// What an intermediate CA of one kind must be: named prefix + anything, a CA with pathLen=0,
// keyCertSign, an Ed25519 key, and the extended key usages below (anyExtendedKeyUsage never).
struct CAProfile {
  std::string_view prefix;         // kServiceCAPrefix or kDeviceCAPrefix
  std::string_view kind;           // "Service CA" or "Device CA"
  std::string_view required_eku;   // must be listed
  std::string_view forbidden_eku;  // must not be listed (empty: none)
  std::string_view eku_fault;      // the error's detail when the usages are wrong
};
inline constexpr CAProfile kServiceCAProfile{kServiceCAPrefix, "Service CA", crypto::kOidServerAuth,
                                             "", "intermediate lacks serverAuth"};
inline constexpr CAProfile kDeviceCAProfile{
    kDeviceCAPrefix, "Device CA", crypto::kOidClientAuth, crypto::kOidServerAuth,
    "intermediate must allow clientAuth and not serverAuth"};

// The intermediate CA profile; failures wrap ErrCertWrongCA.
base::Error checkCA(std::string_view context, const crypto::Certificate& ca,
                    const CAProfile& profile);

}  // namespace kestrova::kep::internal
