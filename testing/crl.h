// Test revocation lists: minted at run time by a test CA (see pki.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "platform/crypto/x509.h"
#include "testing/pki.h"

namespace kestrova::testing {

struct CRLSpec {
  base::Time this_update{};                // zero: an hour before the system clock's now
  std::optional<base::Time> next_update;   // absent: left out
  std::vector<std::string> revoked;        // serial numbers, hexadecimal
  crypto::KeyHandle signing_key_override;  // set: a signature by another key
};

// A DER CRL issued by issuer (its subject and key).
base::Result<std::vector<uint8_t>> MintCRL(const CRLSpec& spec, const MintedCert& issuer);

}  // namespace kestrova::testing
