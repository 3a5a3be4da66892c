// Certificate chain profiles of the service's two-level PKI: roots certify a Service CA (which
// issues the edge host's TLS certificates) and a Device CA (which issues short-lived device
// client certificates). Every key in it is Ed25519.
//
// Both chain checks are pure functions of the chain, the trusted roots, the current time and
// their options; they may run on any number of threads at once. Every failure wraps one of the
// seven ErrCert* values below (each of which wraps ErrCertInvalid and carries a CertError found
// with base::As<CertError>) or, for the device check, ErrSenderKeyMismatch / ErrCertRevoked.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "kep/codes.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/x509.h"

namespace kestrova::kep {

// Why a certificate chain was refused. The error's text is "kep: certificate invalid: " followed
// by the reason, and it wraps ErrCertInvalid.
struct CertError {
  std::string reason;
};

inline const base::Error ErrCertMalformed = base::Error::Typed(
    "kep: certificate invalid: malformed", CertError{"malformed"}, {ErrCertInvalid});
inline const base::Error ErrCertUntrusted = base::Error::Typed(
    "kep: certificate invalid: untrusted", CertError{"untrusted"}, {ErrCertInvalid});
inline const base::Error ErrCertExpired =
    base::Error::Typed("kep: certificate invalid: expired", CertError{"expired"}, {ErrCertInvalid});
inline const base::Error ErrCertNotYetValid = base::Error::Typed(
    "kep: certificate invalid: not yet valid", CertError{"not yet valid"}, {ErrCertInvalid});
inline const base::Error ErrCertWrongCA =
    base::Error::Typed("kep: certificate invalid: wrong intermediate CA",
                       CertError{"wrong intermediate CA"}, {ErrCertInvalid});
inline const base::Error ErrCertLeafProfile =
    base::Error::Typed("kep: certificate invalid: leaf profile violated",
                       CertError{"leaf profile violated"}, {ErrCertInvalid});
inline const base::Error ErrCertNameMismatch = base::Error::Typed(
    "kep: certificate invalid: name mismatch", CertError{"name mismatch"}, {ErrCertInvalid});

// Trust anchors of a chain check. A null pointer means no roots were given (an error); an empty
// list trusts nothing; null entries are skipped. net::CertPool::certs() has this type.
using CertList = std::vector<crypto::Certificate>;

// Limits of a chain as it travels on the wire.
inline constexpr size_t kMinChainCerts = 2;
inline constexpr size_t kMaxChainCerts = 4;
inline constexpr size_t kMaxCertBytes = 8192;
// Allowance for clock skew at both ends of every validity period.
inline constexpr base::Duration kCertClockSkew = std::chrono::seconds(300);

inline constexpr std::string_view kServiceCAPrefix = "Kestrova Service CA ";
inline constexpr std::string_view kDeviceCAPrefix = "Kestrova Device CA ";

// Checks the chain the edge host presents in TLS (DER, leaf first, 2 to 4 certificates; a third
// and fourth must parse but are otherwise ignored) against roots at now, and the leaf against
// host (a DNS name, or an IP literal, optionally in brackets). Returns the parsed leaf.
base::Result<crypto::Certificate> VerifyServiceChain(std::span<const crypto::Bytes> chain,
                                                     const CertList* roots, base::Time now,
                                                     std::string_view host);

}  // namespace kestrova::kep
