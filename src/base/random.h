// Cryptographically secure randomness from the kernel, and helpers built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace kestrova::base {

// Fills out with random bytes from getrandom(2). A program that cannot get randomness must
// not go on (it would make predictable keys and nonces), so an unrecoverable failure aborts
// the process.
void RandomFill(std::span<uint8_t> out);
// The same for callers that can report the failure instead (the error wraps the errno).
Error TryRandomFill(std::span<uint8_t> out);
std::vector<uint8_t> RandomBytes(size_t n);
// A uniform double in [0, 1) with 53 random bits.
double RandomFraction();

// A random unsigned 32-bit number in decimal, for the names of temporary files.
std::string RandomDigits();
// d scaled by a uniform factor in [1 - frac, 1 + frac]; frac is clamped to [0, 1], so the
// result keeps d's sign.
Duration Jitter(Duration d, double frac);

}  // namespace kestrova::base
