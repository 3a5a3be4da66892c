// Test certificate minting: every test builds its own PKI at run time (roots, intermediates,
// leaves with chosen names, validity, key usages, extended key usages and raw extensions), so
// nothing private is ever committed.
//
//   auto root = Mint({.common_name = "Test Root", .is_ca = true}, nullptr);
//   auto leaf = Mint({.common_name = "svc", .dns_names = {"svc.test"}}, &*root);
//
// CertSpec is an aggregate: new fields are added with defaults so existing callers keep
// compiling.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/x509.h"

namespace kestrova::testing {

enum class KeyType { kEd25519, kEcdsaP256 };

// X.509 key usage bits (the values of the KeyUsage bit mask as OpenSSL numbers them).
inline constexpr unsigned kKuDigitalSignature = 0x0080;
inline constexpr unsigned kKuNonRepudiation = 0x0040;
inline constexpr unsigned kKuKeyEncipherment = 0x0020;
inline constexpr unsigned kKuDataEncipherment = 0x0010;
inline constexpr unsigned kKuKeyAgreement = 0x0008;
inline constexpr unsigned kKuKeyCertSign = 0x0004;
inline constexpr unsigned kKuCrlSign = 0x0002;

// An extension added verbatim: oid in dotted form, der_value the DER inside the OCTET STRING.
struct RawExtension {
  std::string oid;
  bool critical = false;
  std::vector<uint8_t> der_value;
};

struct CertSpec {
  KeyType key = KeyType::kEd25519;
  // Certify this existing key (shared) instead of generating one. When it holds only a public
  // key, the minted cert cannot sign others and MintedCert::key is null.
  crypto::KeyHandle subject_key;

  std::string common_name;  // empty: subject without a CN
  // Extra subject attributes in order, e.g. {"O", "Kestrova"}, {"C", "DE"}.
  std::vector<std::pair<std::string, std::string>> subject_attributes;
  bool empty_subject = false;  // no subject attributes at all (overrides the above)

  std::vector<std::string> dns_names;
  std::vector<std::string> uris;
  std::vector<std::string> ip_addresses;  // textual IPv4 or IPv6
  std::vector<std::string> emails;
  bool san_critical = false;

  // Zero means: not_before an hour before the system clock's now, not_after 24 h after
  // not_before.
  base::Time not_before{};
  base::Time not_after{};
  // Unix seconds for a not_after later than a Time can hold (past 2262), legal in a certificate;
  // overrides not_after when set.
  std::optional<int64_t> not_after_unix;

  bool is_ca = false;
  std::optional<int> max_path_len;
  bool omit_basic_constraints = false;
  bool basic_constraints_critical = true;

  // Default: CA → keyCertSign|cRLSign, leaf → digitalSignature. Set 0 with omit_key_usage
  // to leave the extension out.
  std::optional<unsigned> key_usage;
  bool omit_key_usage = false;
  bool key_usage_critical = true;

  // "serverAuth", "clientAuth", "codeSigning", "emailProtection", "timeStamping",
  // "OCSPSigning", "anyExtendedKeyUsage" or dotted OIDs. Empty: no extension.
  std::vector<std::string> ext_key_usages;
  bool ext_key_usage_critical = false;

  bool omit_subject_key_id = false;
  bool omit_authority_key_id = false;

  std::vector<RawExtension> extra_extensions;

  long serial = 0;  // 0: 16 random bytes
  int version = 3;  // 1 or 3 (extensions are dropped for 1)

  // Sign with this key instead of the issuer's (a bad signature for chain tests).
  crypto::KeyHandle signing_key_override;
};

struct MintedCert {
  KeyType key_type = KeyType::kEd25519;
  crypto::KeyHandle key;  // private key (null when the CertSpec certified a public-only key)
  crypto::Certificate cert;
  std::vector<uint8_t> der;
  std::string pem;

  // Raw public key: 32 bytes for Ed25519, the 65-byte uncompressed point for P-256.
  std::vector<uint8_t> PublicKeyRaw() const;
  // SubjectPublicKeyInfo DER.
  std::vector<uint8_t> PublicKeyDER() const;
  // The 32-byte Ed25519 seed (empty for other keys).
  std::vector<uint8_t> Ed25519Seed() const;
  // PKCS#8 PEM of the private key (empty when there is none).
  std::string PrivateKeyPEM() const;
  // Copies of the shared handles.
  crypto::Certificate CertRef() const;
  crypto::KeyHandle KeyRef() const;
};

// Mints a certificate for spec, signed by issuer (null: self-signed with the new key).
base::Result<MintedCert> Mint(const CertSpec& spec, const MintedCert* issuer);

// An Ed25519 private key from its PKCS#8 PEM (a development trust folder's keys).
base::Result<crypto::Ed25519Key> LoadEd25519Key(std::string_view key_pem);
// A CA kept outside the program, such as a development trust folder's root: its certificate
// (PEM) and its Ed25519 private key (PKCS#8 PEM), checked to belong together.
base::Result<MintedCert> LoadEd25519CA(std::string_view cert_pem, std::string_view key_pem);

// Mint that fails the current test on error (convenience for fixtures).
MintedCert MustMint(const CertSpec& spec, const MintedCert* issuer);

// DER of each certificate, in the order given (leaf first for a chain).
std::vector<std::vector<uint8_t>> ChainDER(const std::vector<const MintedCert*>& certs);
// Concatenated PEM of the certificates, in the order given.
std::string ChainPEM(const std::vector<const MintedCert*>& certs);

// A common three-level PKI: an Ed25519 root and intermediate CA and a leaf with the given
// names. Validity follows from not_before/not_after (zero: around the system clock's now).
struct TestPki {
  MintedCert root;
  MintedCert intermediate;
  MintedCert leaf;
};
base::Result<TestPki> MintChain(const std::string& leaf_common_name,
                                const std::vector<std::string>& leaf_dns_names,
                                base::Time not_before = {}, base::Time not_after = {},
                                KeyType key = KeyType::kEd25519);

}  // namespace kestrova::testing
