// Certificate chain profiles of the service's two-level PKI: roots certify a Service CA (which
// issues the edge host's TLS certificates) and a Device CA (which issues short-lived device
// client certificates). Every key in it is Ed25519.
//
// Both chain checks are pure functions of the chain, the trusted roots, the current time and
// their options; they may run on any number of threads at once. Every failure wraps one of the
// seven ErrCert* values below (each of which wraps ErrCertInvalid and carries a CertError found
// with base::As<CertError>) or, for the device check, ErrSenderKeyMismatch / ErrCertRevoked.
#pragma once

#include <openssl/types.h>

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
// list trusts nothing. net::CertPool::certs() has this type.
using CertList = std::vector<std::shared_ptr<X509>>;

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
base::Result<crypto::X509Ptr> VerifyServiceChain(std::span<const crypto::Bytes> chain,
                                                 const CertList* roots, base::Time now,
                                                 std::string_view host);

// ---- Steps shared by the service and device checks (exposed for tests). Each takes the
// context text that begins its errors.

struct ParsedChain {
  crypto::X509Ptr leaf;
  crypto::X509Ptr intermediate;
};

// Parses every certificate of chain (count and size limits first) and returns the first two.
base::Result<ParsedChain> parseChain(std::string_view context,
                                     std::span<const crypto::Bytes> chain);

// Which extended key usage a chain must allow.
enum class RequiredUsage { kServerAuth, kClientAuth };

// Builds and verifies leaf -> intermediate -> root with only the given certificates, at now
// clamped into the common validity window of leaf and intermediate.
base::Error verifyPath(std::string_view context, X509* leaf, X509* intermediate,
                       const CertList* roots, base::Time now, RequiredUsage usage);

// Validity of one certificate at now, with kCertClockSkew at both ends (inclusive).
base::Error checkValidity(std::string_view context, X509* cert, base::Time now);

// ---- Small certificate accessors shared by the checks.
namespace certutil {

// The subject's common name as UTF-8 (the last CN attribute; empty when there is none).
std::string CommonName(X509* cert);
// True when the public key is a 32-byte Ed25519 key under the Ed25519 algorithm identifier and
// the certificate is signed with pure Ed25519.
bool IsEd25519(X509* cert);
// The raw 32-byte Ed25519 public key (empty when the key is not Ed25519).
crypto::Bytes Ed25519PublicKey(X509* cert);
// The dotted identifiers of the extended key usage extension; present is false when the
// certificate has none.
struct ExtKeyUsages {
  bool present = false;
  std::vector<std::string> oids;
  bool Has(std::string_view oid) const;
};
ExtKeyUsages ExtendedKeyUsages(X509* cert);
// True when the extension with this NID is present and marked critical.
bool ExtensionCritical(X509* cert, int nid);
// notBefore / notAfter as Unix seconds (certificates may name years a base::Time cannot hold).
int64_t NotBeforeUnix(X509* cert);
int64_t NotAfterUnix(X509* cert);
// Unix seconds in RFC 3339 form, UTC, whole seconds ("2026-01-02T15:04:05Z").
std::string FormatTime(int64_t unix_seconds);
// An object identifier in dotted form.
std::string OidText(const ASN1_OBJECT* obj);
// A directory string as UTF-8 (empty when it cannot be converted).
std::string Utf8Text(const ASN1_STRING* s);
// The serial number in lower-case hexadecimal without leading zeros, "<nil>" when it has none.
std::string SerialHex(X509* cert);

inline constexpr std::string_view kOidServerAuth = "1.3.6.1.5.5.7.3.1";
inline constexpr std::string_view kOidClientAuth = "1.3.6.1.5.5.7.3.2";
inline constexpr std::string_view kOidAnyExtendedKeyUsage = "2.5.29.37.0";

}  // namespace certutil

}  // namespace kestrova::kep
