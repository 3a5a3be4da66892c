// X.509 certificates, key handles, path verification and certificate requests: what the
// protocol's certificate profiles need, as our own small types.
//
// Certificate and KeyHandle are shared, immutable handles: copies refer to the same object,
// and any number of threads may use them at once. A default-made handle is null; calling an
// accessor on a null Certificate returns the empty or false answer. No call leaves OpenSSL's
// thread-local error queue non-empty.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/crypto/crypto.h"

struct x509_st;

namespace kestrova::crypto {

// Dotted object identifiers the profiles look at.
inline constexpr std::string_view kOidServerAuth = "1.3.6.1.5.5.7.3.1";
inline constexpr std::string_view kOidClientAuth = "1.3.6.1.5.5.7.3.2";
inline constexpr std::string_view kOidAnyExtendedKeyUsage = "2.5.29.37.0";
inline constexpr std::string_view kOidBasicConstraints = "2.5.29.19";
inline constexpr std::string_view kOidKeyUsage = "2.5.29.15";
inline constexpr std::string_view kOidSubjectAltName = "2.5.29.17";
inline constexpr std::string_view kOidCommonName = "2.5.4.3";

// Bits of the key usage extension, as a mask.
inline constexpr uint32_t kKeyUsageDigitalSignature = 0x0080;
inline constexpr uint32_t kKeyUsageKeyCertSign = 0x0004;

// Any key: public only, or a private key (Ed25519Key and EcdsaP256Key convert to one and share
// their key). What certificates certify and what TLS signs with.
class KeyHandle {
 public:
  KeyHandle() = default;
  KeyHandle(const Ed25519Key& key);    // NOLINT(google-explicit-constructor): shares the key
  KeyHandle(const EcdsaP256Key& key);  // NOLINT(google-explicit-constructor): shares the key

  // A public-only Ed25519 key from its 32 raw bytes (ErrInvalidKey otherwise).
  static base::Result<KeyHandle> Ed25519Public(ByteView pub32);
  // A SubjectPublicKeyInfo DER public key of any type OpenSSL knows; trailing bytes are
  // refused (ErrInvalidKey).
  static base::Result<KeyHandle> ParsePublicDER(ByteView der);

  explicit operator bool() const { return key_ != nullptr; }

 private:
  friend class KeyHandleAccess;
  std::shared_ptr<evp_pkey_st> key_;
};

// The extended key usages of a certificate; present is false when it has no such extension.
// An extension that does not decode (or occurs twice) counts as present with no usages.
struct ExtKeyUsages {
  bool present = false;
  std::vector<std::string> oids;
  bool Has(std::string_view oid) const;
};

struct BasicConstraints {
  bool present = false;  // present and decodable
  bool ca = false;
  long path_len = -1;  // -1: no limit (or not a CA)
};

struct CertExtension {
  std::string oid;  // dotted
  bool critical = false;
  Bytes value;  // the DER inside the extension's OCTET STRING
};

struct NameAttribute {
  std::string oid;    // dotted
  std::string value;  // UTF-8; empty when it cannot be converted
};

class Certificate {
 public:
  Certificate() = default;

  // Exactly one DER certificate; trailing bytes are refused (ErrInvalidCertificate).
  static base::Result<Certificate> ParseDER(ByteView der);

  explicit operator bool() const { return cert_ != nullptr; }
  // True when both handles refer to the same certificate object (not merely equal bytes).
  bool SameObject(const Certificate& other) const { return cert_ == other.cert_; }
  Bytes DER() const;

  // The version as written in the certificate's text form (1 or 3).
  long Version() const;
  // The serial number in lower-case hexadecimal without leading zeros, "<nil>" without one.
  std::string SerialHex() const;
  // The subject's last common name as UTF-8 (empty when there is none).
  std::string CommonName() const;
  // The subject's attributes, in order.
  std::vector<NameAttribute> Subject() const;
  // The DER encodings of subject and issuer names as the certificate carries them.
  Bytes SubjectDER() const;
  Bytes IssuerDER() const;
  // notBefore / notAfter as Unix seconds (certificates may name years a base::Time cannot
  // hold); nullopt when the time cannot be read.
  std::optional<int64_t> NotBeforeUnix() const;
  std::optional<int64_t> NotAfterUnix() const;

  // True when the public key is a 32-byte Ed25519 key under the Ed25519 algorithm identifier
  // and the certificate is signed with pure Ed25519.
  bool IsEd25519() const;
  // The raw 32-byte Ed25519 public key (empty when the key is not Ed25519).
  Bytes Ed25519PublicKey() const;
  KeyHandle PublicKey() const;

  BasicConstraints GetBasicConstraints() const;
  // The key usage bits; nullopt without the extension.
  std::optional<uint32_t> KeyUsage() const;
  ExtKeyUsages ExtendedKeyUsages() const;
  // Every extension, in order.
  std::vector<CertExtension> Extensions() const;
  // True when the first extension with this identifier is present and marked critical.
  bool ExtensionCritical(std::string_view oid) const;
  // An extension that cannot be decoded, or one that occurs twice.
  bool HasInvalidExtension() const;
  // A critical extension the library does not handle.
  bool HasUnhandledCriticalExtension() const;

  // The DNS names and IP addresses (as text) of the subject alternative names.
  std::vector<std::string> DNSNames() const;
  std::vector<std::string> IPAddresses() const;
  // Matching by subject alternative names only (never the subject), wildcards only as a whole
  // left-most label.
  bool MatchesDNSName(std::string_view host) const;
  bool MatchesIPAddress(ByteView ip) const;

  // Null when the certificate's signature verifies under issuer's key; otherwise an error
  // whose text is the reason.
  base::Error CheckSignatureFrom(const Certificate& issuer) const;

 private:
  friend class CertificateAccess;
  std::shared_ptr<x509_st> cert_;
};

// The 4 or 16 bytes of an IPv4 or IPv6 literal; nullopt when text is not one.
std::optional<Bytes> ParseIPAddress(std::string_view text);

// Unix seconds in RFC 3339 form, UTC, whole seconds ("2026-01-02T15:04:05Z"), for any time a
// certificate can hold.
std::string FormatUnixTime(int64_t unix_seconds);

// Builds a path from leaf through intermediates to one of roots, judging validity at the Unix
// time at and nothing else: no purpose, no name, no revocation. Returns the path, leaf first
// and root last; a failure's text is the reason.
base::Result<std::vector<Certificate>> VerifyPath(const Certificate& leaf,
                                                  std::span<const Certificate> intermediates,
                                                  std::span<const Certificate> roots,
                                                  int64_t at_unix_seconds);

// ---- Self-signed certificates

// What a self-signed certificate says besides its key.
struct SelfSignedProfile {
  std::string common_name;  // the subject's (and so the issuer's) only attribute
  int64_t not_before_unix = 0;
  int64_t not_after_unix = 0;
};

// A version 3 certificate for key, signed by key itself with ECDSA over SHA-256: a random
// positive serial number of at most 63 bits, no extensions. ErrInvalidKey for an empty (moved-
// from) key or a validity that ends before it begins; ErrInternal when OpenSSL fails.
base::Result<Certificate> SelfSignCertificate(const EcdsaP256Key& key,
                                              const SelfSignedProfile& profile);

// ---- Certificate signing requests (PKCS#10)

// Signs the encoded request info with the holder's Ed25519 key.
using CsrSigner = std::function<std::array<uint8_t, 64>(ByteView tbs)>;

// A version 1 request with an empty subject and no attributes for the Ed25519 key pub,
// signed by sign (so the private key never leaves its holder). ErrInvalidKey when pub is not
// 32 bytes or the signature does not verify under pub; ErrInternal otherwise.
base::Result<Bytes> BuildEd25519CSR(ByteView pub, const CsrSigner& sign);

// What a request says about itself.
struct CsrInfo {
  long version = 0;  // as encoded: 0 is version 1
  int subject_attributes = 0;
  int attributes = 0;
  bool ed25519_key = false;
  Bytes ed25519_public_key;           // empty when the key is not Ed25519 or unreadable
  bool ed25519_signature_ok = false;  // signed with pure Ed25519 and verifies under its key
};

// Parses exactly one DER request (ErrInvalidCertificate otherwise).
base::Result<CsrInfo> ParseCSR(ByteView der);

}  // namespace kestrova::crypto
