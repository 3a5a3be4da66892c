// Ed25519ctx (RFC 8032 section 5.1): pure Ed25519 whose hashes begin with a domain prefix
// naming a context string of 0 to 255 bytes, so that a signature made for one context (or
// with plain Ed25519) never verifies for another.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/crypto/crypto.h"

namespace kestrova::crypto {

inline constexpr size_t kEd25519ctxMaxContext = 255;

// True when sig (R || S, 64 bytes) is a valid Ed25519ctx signature of msg under pub32 with
// context. Strict: S must be below the group order, A and R must be canonical encodings of
// points of the prime-order subgroup. False (never an error) for anything of the wrong size,
// an empty or over-long context included.
bool Ed25519ctxVerify(ByteView pub32, ByteView msg, std::string_view context, ByteView sig);

// The public key of a 32-byte seed (the same as plain Ed25519's), for signers.
base::Result<std::array<uint8_t, 32>> Ed25519ctxPublicKey(ByteView seed32);

// Signs msg with the key of a 32-byte seed under context (1 to 255 bytes). The program itself
// never signs with this scheme; tests and publishing tools do. ErrInvalidKey for a seed of the
// wrong size, ErrInvalidLength for a context of the wrong size.
base::Result<std::array<uint8_t, 64>> Ed25519ctxSign(ByteView seed32, ByteView msg,
                                                     std::string_view context);

}  // namespace kestrova::crypto
