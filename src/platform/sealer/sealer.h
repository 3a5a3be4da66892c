// Sealing of small secrets for the current user: the layer that stands where a Windows build
// would call the system's data protection API.
//
// Seal turns a plaintext into an opaque byte string that only Unseal, run by the same user
// with the same entropy, turns back into the plaintext. Sealing is authenticated: a changed
// byte, another user's sealing or another entropy make Unseal fail with an error matching
// ErrNotAuthentic, and no plaintext is returned. The entropy is the caller's purpose label
// (and whatever else the sealing is bound to); it is not secret and not stored in the output.
//
// Backends: the file-key sealer (filekey.h) for Linux, and a fake for tests (fake.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/secret.h"

namespace kestrova::sealer {

// The sealed bytes cannot be opened here: altered, sealed for another user or entropy, or
// sealed under a key that no longer exists. The secret is lost; trying again will not help.
// Every other unseal failure (a key that cannot be read just now) is a different error.
inline const base::Error ErrNotAuthentic =
    base::Error::New("sealer: sealed data is damaged or bound to another user or purpose");

class Sealer {
 public:
  virtual ~Sealer() = default;

  // Seals plaintext for the current user under entropy (which must not be empty).
  virtual base::Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> plaintext,
                                                  std::span<const uint8_t> entropy) = 0;
  // Opens what Seal produced with the same entropy. The caller owns the returned copy.
  virtual base::Result<base::SecretBytes> Unseal(std::span<const uint8_t> sealed,
                                                 std::span<const uint8_t> entropy) = 0;
  // A short name of the backend, for diagnostics.
  virtual std::string Kind() const = 0;
  // Whether secrets are protected only weakly (for instance by file permissions alone).
  virtual bool Weak() const = 0;
};

}  // namespace kestrova::sealer
