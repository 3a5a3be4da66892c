// The one end-to-end check an envelope relayed by the service must pass before its content is
// believed: syntax and signature, addressee, session body, the binding of the signing key to
// the sender's certified key (and optionally its pinned key), and finally the replay guard.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kep/envelope.h"
#include "kep/replay.h"
#include "kep/session.h"
#include "platform/crypto/crypto.h"

namespace kestrova::kep {

// The collaborators of one VerifyIncoming call.
struct IncomingOptions {
  // This device's ID, wire form.
  std::string LocalID;
  // Required. Given the parsed envelope and its session body (null when the type is unknown),
  // returns the Ed25519 key the sender's certificate vouches for, or why it vouches for none.
  // Runs on the calling thread, after the signature and the body have been checked.
  std::function<base::Result<crypto::Bytes>(const Envelope& env, const SessionBody* body)> CertKey;
  // Optional. The key pinned for a device ID, if there is one.
  std::function<std::optional<crypto::Bytes>(std::string_view id)> PinnedKey;
  // Required. Records the envelope once every other check has passed.
  ReplayGuard* Guard = nullptr;
};

// An envelope that passed VerifyIncoming.
struct Incoming {
  Envelope Env;
  // Null when the envelope's type is not a known session body type.
  std::unique_ptr<SessionBody> Body;
};

// The outcome of VerifyIncoming: on success In is set and Err is null; on failure Err is set and
// In is empty, except for an envelope of an unknown type that passed every other check, which
// is returned (without body) together with an error wrapping ErrUnknownType. The guard has
// recorded such an envelope like any other.
struct IncomingResult {
  std::optional<Incoming> In;
  base::Error Err;
};

// Checks raw, in this order: collaborators present, LocalID valid, ParseEnvelope, addressed to
// LocalID, signature, ParseSessionBody, the certified key equal to "from_pub", the pin (when
// PinnedKey is given), the replay guard. The first failure ends the call; nothing before the
// guard step changes the guard.
IncomingResult VerifyIncoming(std::string_view raw, const IncomingOptions& opts);

}  // namespace kestrova::kep
