// A short text form of a device's Ed25519 public key for people to compare.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/crypto/crypto.h"

namespace kestrova::kep {

// Four groups of four base32 characters (A-Z, 2-7) joined by '-': the first 10 bytes of the
// key's SHA-256. The key must be 32 bytes, else the error wraps ErrInvalidKey.
base::Result<std::string> Fingerprint(crypto::ByteView publicKey);

}  // namespace kestrova::kep
