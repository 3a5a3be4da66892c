// Signs update manifests the way the publisher does (Ed25519ctx under the update context), for
// tests of the update package. Keys come from fixed seeds so that failures reproduce.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova::testing {

class UpdateSigner {
 public:
  explicit UpdateSigner(uint8_t seed_byte);

  // The raw public key and its stored form (padded standard base64, 44 characters).
  const std::array<uint8_t, 32>& Public() const { return public_; }
  std::string PublicText() const;
  // The 64 signature bytes over manifest, with the update context or with another one.
  std::array<uint8_t, 64> Sign(std::string_view manifest) const;
  std::array<uint8_t, 64> SignWithContext(std::string_view manifest,
                                          std::string_view context) const;
  // A signature file: base64 of Sign(manifest) and one line feed.
  std::string SignatureFile(std::string_view manifest) const;

 private:
  std::array<uint8_t, 32> seed_{};
  std::array<uint8_t, 32> public_{};
};

}  // namespace kestrova::testing
