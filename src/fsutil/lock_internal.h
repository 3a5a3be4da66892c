// Internals of the lock files that tests reach.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"

namespace kestrova::fsutil::internal {

// Where lock tokens come from (the kernel's random source unless a test replaces it).
using TokenSource = std::function<base::Error(std::span<uint8_t>)>;
// Replaces the token source; null restores the kernel's. Not for use while locks are taken.
void SetLockTokenSource(TokenSource source);

}  // namespace kestrova::fsutil::internal
