// The crypto layer: the only code that calls OpenSSL's crypto APIs.
//
// Thin wrappers over OpenSSL 3's EVP interfaces: SHA-256, HMAC-SHA256, HKDF-SHA256,
// AES-256-GCM, Ed25519, ECDSA P-256, X.509 and PEM helpers, and a constant-time compare.
// Every OpenSSL object is held by an owning handle; failures are base::Error values whose
// texts begin with "crypto: ". No exception leaves this package, and every call leaves
// OpenSSL's thread-local error queue empty.
//
// Operations that can only fail when the process runs out of memory (hashing, signing with a
// key already loaded) return their value directly and abort on such a failure. Keys are
// immutable once made and may be used from several threads at once; a moved-from key may only
// be assigned to or destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

// OpenSSL's key and digest objects, declared so the key classes can hold them; only the
// platform layer ever touches them (platform/crypto/native.h).
struct evp_pkey_st;
struct evp_md_ctx_st;

namespace kestrova::crypto {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The bytes of a string, without copying.
ByteView AsBytes(std::string_view s);

// ---- Errors

// A sealed message failed authentication (wrong key, nonce, associated data, or tampering).
inline const base::Error ErrDecrypt = base::Error::New("crypto: aes-gcm: authentication failed");
// A key of the wrong size, curve or form.
inline const base::Error ErrInvalidKey = base::Error::New("crypto: invalid key");
// An AES-GCM nonce that is not 12 bytes.
inline const base::Error ErrInvalidNonce = base::Error::New("crypto: invalid nonce size");
// An HKDF output length outside 1 .. 255*32.
inline const base::Error ErrInvalidLength = base::Error::New("crypto: invalid output length");
// Text that is not well-formed PEM.
inline const base::Error ErrInvalidPEM = base::Error::New("crypto: invalid PEM");
// Bytes that are not exactly one DER-encoded X.509 certificate.
inline const base::Error ErrInvalidCertificate = base::Error::New("crypto: invalid certificate");
// OpenSSL failed for a reason other than the inputs (its error text is wrapped).
inline const base::Error ErrInternal = base::Error::New("crypto: internal error");

// ---- Owning handles

struct EvpPkeyDeleter {
  void operator()(evp_pkey_st* p) const;
};
using EvpPkeyPtr = std::unique_ptr<evp_pkey_st, EvpPkeyDeleter>;

// ---- Hashing and MACs

std::array<uint8_t, 32> Sha256(ByteView data);

// Streaming SHA-256. Finish returns the digest of everything passed to Update since the
// hasher was made or last finished, and leaves the hasher empty for reuse.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(ByteView data);
  std::array<uint8_t, 32> Finish();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

std::array<uint8_t, 32> HmacSha256(ByteView key, ByteView data);

// HKDF-SHA256 (extract then expand). len must be 1 .. 8160 (ErrInvalidLength otherwise).
base::Result<base::SecretBytes> HkdfSha256(ByteView secret, ByteView salt, ByteView info,
                                           size_t len);

// Compares in time that depends only on the lengths; false when the lengths differ.
bool ConstantTimeEqual(ByteView a, ByteView b);

// ---- AES-256-GCM

inline constexpr size_t kAesGcmKeySize = 32;
inline constexpr size_t kAesGcmNonceSize = 12;
inline constexpr size_t kAesGcmTagSize = 16;

// Returns ciphertext || 16-byte tag. ErrInvalidKey / ErrInvalidNonce for wrong sizes.
base::Result<Bytes> AesGcmSeal(ByteView key32, ByteView nonce12, ByteView plaintext, ByteView aad);
// Opens what AesGcmSeal produced. ErrDecrypt when the tag does not match (or the input is
// shorter than a tag); no plaintext is returned in that case.
base::Result<Bytes> AesGcmOpen(ByteView key32, ByteView nonce12, ByteView sealed, ByteView aad);

// ---- Ed25519

inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// An Ed25519 private key. Copies share the same immutable OpenSSL key.
class Ed25519Key {
 public:
  // ErrInvalidKey unless seed32 is exactly 32 bytes.
  static base::Result<Ed25519Key> FromSeed(ByteView seed32);
  static Ed25519Key Generate();

  Ed25519Key(const Ed25519Key& other);
  Ed25519Key& operator=(const Ed25519Key& other);
  Ed25519Key(Ed25519Key&&) noexcept = default;
  Ed25519Key& operator=(Ed25519Key&&) noexcept = default;
  ~Ed25519Key() = default;

  base::SecretBytes Seed() const;
  std::array<uint8_t, 32> Public() const;
  std::array<uint8_t, 64> Sign(ByteView msg) const;
  // For the platform layer only.
  evp_pkey_st* pkey() const { return key_.get(); }

 private:
  explicit Ed25519Key(EvpPkeyPtr key) : key_(std::move(key)) {}
  EvpPkeyPtr key_;
};

// False (never an error) for a public key or signature of the wrong size or form.
bool Ed25519Verify(ByteView pub32, ByteView msg, ByteView sig);

// ---- ECDSA P-256

// An ECDSA key on P-256, signing SHA-256 digests. Copies share the same immutable OpenSSL key.
class EcdsaP256Key {
 public:
  static EcdsaP256Key Generate();
  // An unencrypted PKCS#8 "PRIVATE KEY" PEM block holding a P-256 key (and nothing else).
  // ErrInvalidPEM for malformed text, ErrInvalidKey for another key type or curve.
  static base::Result<EcdsaP256Key> FromPEM(std::string_view pem);

  EcdsaP256Key(const EcdsaP256Key& other);
  EcdsaP256Key& operator=(const EcdsaP256Key& other);
  EcdsaP256Key(EcdsaP256Key&&) noexcept = default;
  EcdsaP256Key& operator=(EcdsaP256Key&&) noexcept = default;
  ~EcdsaP256Key() = default;

  // ECDSA over SHA-256(msg); the signature is DER (SEQUENCE of r, s).
  Bytes Sign(ByteView msg) const;
  // SubjectPublicKeyInfo DER.
  Bytes PublicDER() const;
  // PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----").
  base::Result<std::string> PrivatePEM() const;
  // For the platform layer only.
  evp_pkey_st* pkey() const { return key_.get(); }

 private:
  explicit EcdsaP256Key(EvpPkeyPtr key) : key_(std::move(key)) {}
  EvpPkeyPtr key_;
};

// ---- PEM
struct PemBlock {
  std::string type;
  Bytes bytes;
  friend bool operator==(const PemBlock&, const PemBlock&) = default;
};

// Decodes every PEM block in text, strictly:
//  - each block is a "-----BEGIN <type>-----" line, base64 lines, and an "-----END <type>-----"
//    line with the same type; lines end in "\n" or "\r\n"; spaces and tabs at either end of a
//    line are ignored;
//  - no headers ("Proc-Type: ..."), no characters outside the base64 alphabet, '=' padding
//    only at the end of the body, and the body's length is a whole number of 4-character groups;
//  - only whitespace may stand before, between and after blocks (explanatory text is refused);
//  - text holding no block at all is refused.
// Every failure is ErrInvalidPEM, wrapped with the line number.
base::Result<std::vector<PemBlock>> DecodePEMBlocks(std::string_view text);

// One PEM block with base64 lines of 64 characters, ending in "\n".
std::string EncodePEM(std::string_view type, ByteView der);

// The value of c in the standard base64 alphabet, or -1.
int StdBase64Value(char c);
// Padded standard base64 (RFC 4648 section 4).
std::string EncodeStdBase64(ByteView data);
// Reads padded standard base64 in its one canonical text: whole 4-character groups, '='
// only as final padding, zero bits after the last byte, nothing else (no line breaks).
base::Result<Bytes> DecodeStdBase64(std::string_view text);

}  // namespace kestrova::crypto
