#include "kep/fingerprint.h"

#include "base/format.h"
#include "kep/codes.h"

namespace kestrova::kep {

base::Result<std::string> Fingerprint(crypto::ByteView publicKey) {
  constexpr size_t kKeySize = 32;
  if (publicKey.size() != kKeySize) {
    return base::Fail(base::Errorf("fingerprint: public key is %d bytes, want %d: %w",
                                   publicKey.size(), kKeySize, ErrInvalidKey));
  }
  static constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  const auto digest = crypto::Sha256(publicKey);
  // 10 bytes are 80 bits: exactly 16 base32 characters, no padding.
  std::string out;
  out.reserve(19);
  int bits = 0;
  uint32_t acc = 0;
  for (size_t i = 0; i < 10; ++i) {
    acc = (acc << 8) | digest[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      if (out.size() % 5 == 4) out += '-';
      out += kBase32[(acc >> bits) & 31];
    }
  }
  return out;
}

}  // namespace kestrova::kep
