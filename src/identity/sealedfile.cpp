#include "identity/sealedfile.h"

#include <string.h>

#include <algorithm>

#include "base/format.h"
#include "base/random.h"

namespace kestrova::identity {

void wipeBytes(void* data, size_t size) {
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

base::Result<sealedCipher> sealedCipher::New(std::string_view name, crypto::ByteView key) {
  if (name.size() != 6) {
    return base::Fail(base::Errorf("sealed file name %q is not six letters", name));
  }
  if (key.size() != crypto::kAesGcmKeySize) {
    return base::Fail(base::Errorf("%w: AES-256-GCM key is %d bytes, want 32",
                                   crypto::ErrInvalidKey, key.size()));
  }
  sealedCipher c;
  std::copy(name.begin(), name.end(), c.header_.begin());
  c.header_[6] = 0x00;
  c.header_[7] = 0x01;
  c.key_ = base::SecretBytes(key);
  return c;
}

base::Result<crypto::Bytes> sealedCipher::Seal(crypto::ByteView content) const {
  std::array<uint8_t, kSealedNonceSize> nonce;
  base::RandomFill(nonce);
  auto sealed = crypto::AesGcmSeal(key_.span(), nonce, content, header_);
  if (!sealed) return base::Fail(sealed.error());
  crypto::Bytes out;
  out.reserve(kSealedHeaderSize + kSealedNonceSize + sealed->size());
  out.insert(out.end(), header_.begin(), header_.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::expected<base::SecretBytes, sealedFault> sealedCipher::Open(crypto::ByteView file) const {
  if (file.size() < kSealedOverhead || !std::equal(header_.begin(), header_.end(), file.begin())) {
    return std::unexpected(sealedFault::kBadHeader);
  }
  const crypto::ByteView nonce = file.subspan(kSealedHeaderSize, kSealedNonceSize);
  const crypto::ByteView sealed = file.subspan(kSealedHeaderSize + kSealedNonceSize);
  auto opened = crypto::AesGcmOpen(key_.span(), nonce, sealed, header_);
  if (!opened) return std::unexpected(sealedFault::kAuthFailed);
  base::SecretBytes plain(*opened);
  wipeBytes(opened->data(), opened->size());
  return plain;
}

}  // namespace kestrova::identity
