// Manifest signatures and the built-in update keys.
//
// A manifest is trusted only when its detached signature "update.json.sig" verifies under one
// of the update-signing public keys built into the program: Ed25519ctx over the manifest's
// exact bytes with the context kep::kLabelUpdateManifest. The signature file is the 64-byte
// signature in canonical padded standard base64 (88 characters), optionally followed by one
// line feed, at most 1024 bytes in all.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/manifest.h"

namespace kestrova::update {

inline constexpr size_t kMaxSignatureBytes = 1024;

// A 32-byte Ed25519 public key.
using PublicKey = std::array<uint8_t, 32>;

// The key in canonical padded standard base64 (44 characters); otherwise
// "update: malformed public key %q".
base::Result<PublicKey> ParsePublicKey(std::string_view text);

// The built-in keys in stored order: the lines of "update.keys" in the trust folder compiled
// into the program (none when the folder holds no such file, which leaves updating off). The
// first malformed key fails the whole list: "update key %d: %w".
base::Result<std::vector<PublicKey>> TrustedKeys();
// The same over a given list of stored key texts.
base::Result<std::vector<PublicKey>> TrustedKeysFrom(std::span<const std::string> stored);

// Checks the raw manifest bytes against the raw signature file. ErrNoKeys (unwrapped) for an
// empty key list, whatever the inputs; errors wrapping ErrBadSignature otherwise.
base::Error Verify(std::span<const uint8_t> manifest, std::span<const uint8_t> signature,
                   std::span<const PublicKey> keys);

// Verify, then Parse on the same bytes: a manifest is never parsed before its signature has
// been checked.
base::Result<Manifest> VerifyManifest(std::span<const uint8_t> manifest,
                                      std::span<const uint8_t> signature,
                                      std::span<const PublicKey> keys);

namespace internal {
// The signature file as its 64 signature bytes, or an error wrapping ErrBadSignature.
base::Result<std::array<uint8_t, 64>> decodeSignature(std::span<const uint8_t> file);
// The stored key texts of a trust folder's "update.keys" file: one key per line, blank lines
// skipped.
std::vector<std::string> splitStoredKeys(std::string_view file);
}  // namespace internal

}  // namespace kestrova::update
