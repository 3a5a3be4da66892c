#include "kep/verify.h"

#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "kep/codes.h"
#include "kep/id.h"

namespace kestrova::kep {

namespace {

IncomingResult failed(base::Error err) { return IncomingResult{std::nullopt, std::move(err)}; }

bool sameKey(crypto::ByteView a, crypto::ByteView b) {
  return a.size() == b.size() && crypto::ConstantTimeEqual(a, b);
}

}  // namespace

IncomingResult VerifyIncoming(std::string_view raw, const IncomingOptions& opts) {
  if (!opts.CertKey || opts.Guard == nullptr) {
    return failed(base::Error::New("kep: verify incoming: CertKey and Guard are required"));
  }
  if (!ValidID(opts.LocalID)) {
    return failed(base::Errorf("verify incoming: local ID %q: %w", opts.LocalID, ErrInvalidID));
  }

  auto parsed = ParseEnvelope(raw);
  if (!parsed) return failed(base::Errorf("verify incoming: %w", parsed.error()));
  Envelope env = std::move(*parsed);

  if (env.To != opts.LocalID) {
    return failed(base::Errorf("verify incoming: envelope to %s, local ID %s: %w", env.To,
                               opts.LocalID, ErrWrongRecipient));
  }
  if (base::Error err = env.Verify()) return failed(base::Errorf("verify incoming: %w", err));

  std::unique_ptr<SessionBody> body;
  base::Error unknownType;
  if (auto b = ParseSessionBody(env.Type, env.Body)) {
    body = std::move(*b);
  } else if (base::Is(b.error(), ErrUnknownType)) {
    unknownType = b.error();
  } else {
    return failed(base::Errorf("verify incoming: %w", b.error()));
  }

  // The certificate check is the dearest step: it runs only for an envelope addressed here,
  // correctly signed, with a body that decoded.
  base::Result<crypto::Bytes> certKey = base::Fail(base::Error());
  if (base::Error panic = base::CatchPanic([&] {
        certKey = opts.CertKey(env, body.get());
        return base::Error();
      })) {
    certKey = base::Fail(std::move(panic));
  }
  if (!certKey) {
    return failed(
        base::Errorf("verify incoming: certificate of %s: %w", env.From, certKey.error()));
  }
  if (certKey->size() != crypto::kEd25519PublicKeySize || !sameKey(*certKey, env.FromPub)) {
    return failed(
        base::Errorf("verify incoming: from_pub of %s differs from its certificate key: %w",
                     env.From, ErrSenderKeyMismatch));
  }

  if (opts.PinnedKey) {
    std::optional<crypto::Bytes> pin;
    if (base::Error panic = base::CatchPanic([&] {
          pin = opts.PinnedKey(env.From);
          return base::Error();
        })) {
      return failed(base::Errorf("verify incoming: pinned key of %s: %w", env.From, panic));
    }
    if (pin && !sameKey(*pin, env.FromPub)) {
      return failed(base::Errorf("verify incoming: key of %s differs from the pinned key: %w",
                                 env.From, ErrKeyChanged));
    }
  }

  // Only here is anything recorded.
  if (base::Error err = opts.Guard->Check(env)) {
    return failed(base::Errorf("verify incoming: %w", err));
  }

  IncomingResult out{Incoming{std::move(env), std::move(body)}, {}};
  if (unknownType) out.Err = base::Errorf("verify incoming: %w", unknownType);
  return out;
}

}  // namespace kestrova::kep
