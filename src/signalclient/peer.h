// A partner device as the signalling client knows it once its certificate chain verified.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "platform/crypto/crypto.h"

namespace kestrova::signalclient {

class Pins;

// The partner's key compared with the key pinned for its device ID (trust on first use).
enum PinState : int {
  PinNone = 1,     // no key is pinned for the partner's ID
  PinMatch = 2,    // the pinned key equals the partner's key
  PinChanged = 3,  // a different key is pinned for the partner's ID
};

struct Peer {
  std::string ID;                 // wire form
  std::array<uint8_t, 32> Key{};  // the certified Ed25519 key
  std::string Fingerprint;
  PinState Pin = PinNone;
  std::string Label;
  // No fresh revocation list could be consulted when the chain was verified.
  bool RevocationUnknown = false;
  // Verifies the partner's chain again now: (revoked, unknown). Unset on the viewer side.
  std::function<std::pair<bool, bool>()> recheck;

  // (revoked, unknown): without a recheck function (false, RevocationUnknown).
  std::pair<bool, bool> Revocation() const;
};

// A peer for id with its certified key, its fingerprint and its pin state from pins (null: no
// pin source, PinNone). Refuses a key of another length than 32 bytes.
base::Result<std::shared_ptr<Peer>> newPeer(std::string_view id, crypto::ByteView key,
                                            bool revocationUnknown, const Pins* pins = nullptr);

}  // namespace kestrova::signalclient
