// The short authentication string both users compare at the start of a session.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/crypto/crypto.h"

namespace kestrova::kep {

// 16 random bytes naming one session.
using SessionID = std::array<uint8_t, 16>;

// Six digits as "ddd ddd" from SHA-256(kLabelSAS, session ID, host key, viewer key). Both keys must
// be 32 bytes, else the error wraps ErrInvalidKey.
base::Result<std::string> SAS(const SessionID& sid, crypto::ByteView hostKey,
                              crypto::ByteView viewerKey);

}  // namespace kestrova::kep
