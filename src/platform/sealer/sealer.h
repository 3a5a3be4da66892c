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

// The sealed bytes cannot be opened here: altered, or sealed for another user, entropy or
// key. The secret is lost; trying again will not help.
// Every other unseal failure (a key that cannot be read just now) is a different error.
inline const base::Error ErrNotAuthentic =
    base::Error::New("sealer: sealed data is damaged or bound to another user or purpose");

// The master key is missing although sealed data exists. It may be only out of reach (the
// program run with another $HOME or $XDG_DATA_HOME than when it sealed), so the sealed data
// is not given up for lost, and no new key is made in its place.
inline const base::Error ErrNoMasterKey = base::Error::New("sealer: master key missing");

class Sealer {
 public:
  virtual ~Sealer() = default;

  // Seals plaintext for the current user under entropy (which must not be empty).
  virtual base::Result<std::vector<uint8_t>> Seal(std::span<const uint8_t> plaintext,
                                                  std::span<const uint8_t> entropy) = 0;
  // Seals like Seal but never makes a new master key (ErrNoMasterKey when there is none): for
  // callers that hold data sealed before, which a new key would leave unopenable for good.
  virtual base::Result<std::vector<uint8_t>> SealWithExistingKey(std::span<const uint8_t> plaintext,
                                                                 std::span<const uint8_t> entropy) {
    return Seal(plaintext, entropy);
  }
  // Opens what Seal produced with the same entropy. The caller owns the returned copy. A
  // missing master key is ErrNoMasterKey, not ErrNotAuthentic.
  virtual base::Result<base::SecretBytes> Unseal(std::span<const uint8_t> sealed,
                                                 std::span<const uint8_t> entropy) = 0;
  // A short name of the backend, for diagnostics.
  virtual std::string Kind() const = 0;
  // Whether secrets are protected only weakly (for instance by file permissions alone).
  virtual bool Weak() const = 0;
};

}  // namespace kestrova::sealer
