// A partner device as the signalling client knows it once its certificate chain verified.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/crypto/crypto.h"

namespace kestrova::signalclient {

struct Peer {
  std::string ID;                 // wire form
  std::array<uint8_t, 32> Key{};  // the certified Ed25519 key
  std::string Label;
  // No fresh revocation list could be consulted when the chain was verified.
  bool RevocationUnknown = false;
};

// A peer for id with its certified key; refuses a key of another length than 32 bytes.
base::Result<std::shared_ptr<Peer>> newPeer(std::string_view id, crypto::ByteView key,
                                            bool revocationUnknown);

}  // namespace kestrova::signalclient
