// The sealed files of the identity directory ("pins.bin", "trust.bin"):
//
//   header (8) | nonce (12) | AES-256-GCM(content) with its 16-byte tag
//
// The header is six ASCII letters naming the store followed by the bytes 0x00 0x01 (the
// format version); it is the additional authenticated data, so a file of one store can never
// be opened as another's, nor a file of another version as this one. The nonce is drawn anew
// for every write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "base/error.h"
#include "base/secret.h"
#include "platform/crypto/crypto.h"

namespace kestrova::identity {

inline constexpr size_t kSealedHeaderSize = 8;
inline constexpr size_t kSealedNonceSize = 12;
inline constexpr size_t kSealedTagSize = 16;
// Header, nonce and tag: the size of a file sealing nothing.
inline constexpr size_t kSealedOverhead = kSealedHeaderSize + kSealedNonceSize + kSealedTagSize;

// Why a sealed file did not open. The stores turn these into their own corruption errors.
enum class sealedFault {
  kBadHeader,   // shorter than header, nonce and tag, or another header
  kAuthFailed,  // the sealing does not open under this key and header
};

// The AES-256-GCM cipher of one sealed store: its key (kept in a buffer that is wiped when the
// cipher goes away) and its header. Immutable once made; usable from several threads.
class sealedCipher {
 public:
  // name is the store's six letters. The key must be 32 bytes; the cipher keeps its own copy,
  // so the caller wipes the key it passed as soon as this returns. A key of another size fails
  // wrapping crypto::ErrInvalidKey.
  static base::Result<sealedCipher> New(std::string_view name, crypto::ByteView key);

  sealedCipher(sealedCipher&&) noexcept = default;
  sealedCipher& operator=(sealedCipher&&) noexcept = default;

  const std::array<uint8_t, kSealedHeaderSize>& header() const { return header_; }

  // The whole file for content: header, a fresh random nonce, the sealing of content.
  base::Result<crypto::Bytes> Seal(crypto::ByteView content) const;
  // The content of a whole file. The plaintext is returned in a buffer that wipes itself;
  // nothing of it is left elsewhere.
  std::expected<base::SecretBytes, sealedFault> Open(crypto::ByteView file) const;

 private:
  sealedCipher() = default;

  std::array<uint8_t, kSealedHeaderSize> header_{};
  base::SecretBytes key_;
};

// Overwrites bytes with zeros in a way the compiler cannot drop.
void wipeBytes(void* data, size_t size);

}  // namespace kestrova::identity
