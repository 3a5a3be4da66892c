// Incoming verification of relayed envelopes. A mutated envelope would nearly always fail at
// its signature, so the harness signs every input with its own key (which the certificate
// step vouches for) and the checks after it, the session body parsers among them, get the
// input. Two input forms: an envelope text, re-signed after parsing; or a type and a body
// separated by 0xFF 0xFE, wrapped into a fresh envelope addressed to the local device.
#include "base/clock.h"
#include "base/time.h"
#include "fuzz_util.h"
#include "kep/envelope.h"
#include "kep/replay.h"
#include "kep/session.h"
#include "kep/verify.h"
#include "platform/crypto/crypto.h"

using namespace kestrova;

namespace {

constexpr std::string_view kLocal = "987654329";
constexpr std::string_view kSender = "123456786";

struct Harness {
  crypto::Ed25519Key key = crypto::Ed25519Key::FromSeed(crypto::Bytes(32, 0x5A)).value();
  crypto::Bytes priv;
  crypto::Bytes pub;
  base::FakeClock clock;

  Harness() {
    const auto seed = key.Seed();
    const auto p = key.Public();
    priv.assign(seed.span().begin(), seed.span().end());
    priv.insert(priv.end(), p.begin(), p.end());
    pub.assign(p.begin(), p.end());
  }
};

Harness& H() {
  static Harness* h = new Harness();
  return *h;
}

void Verify(std::string_view raw) {
  Harness& h = H();
  auto guard = kep::NewReplayGuard(&h.clock, 0, {}, {});
  kep::IncomingOptions opts;
  opts.LocalID = std::string(kLocal);
  opts.Guard = guard.get();
  opts.CertKey = [&h](const kep::Envelope&,
                      const kep::SessionBody* body) -> base::Result<crypto::Bytes> {
    if (body) {
      // A body that passed its parser must be writable again.
      auto out = kep::MarshalSessionBody(body);
      FUZZ_CHECK(out.has_value() || base::Is(out.error(), kep::ErrMessageTooLarge),
                 out.error().Text());
    }
    return h.pub;
  };
  opts.PinnedKey = [&h](std::string_view id) -> std::optional<crypto::Bytes> {
    if (id == kSender) return h.pub;
    return std::nullopt;
  };
  kep::IncomingResult res = kep::VerifyIncoming(raw, opts);
  FUZZ_CHECK(res.In.has_value() || res.Err, std::string("no envelope and no error"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  Harness& h = H();
  kep::Envelope env;
  const size_t sep = text.find(fuzz::kSep);
  if (sep != std::string_view::npos) {
    env.V = kep::kEnvelopeVersion;
    env.SID.fill(0x42);
    env.From = std::string(kSender);
    env.To = std::string(kLocal);
    env.Seq = 1;
    env.TS = base::UnixMilli(h.clock.Now());
    env.Type = std::string(text.substr(0, sep));
    env.Body = std::string(text.substr(sep + fuzz::kSep.size()));
  } else {
    auto parsed = kep::ParseEnvelope(text);
    if (!parsed) {
      Verify(text);
      return 0;
    }
    env = std::move(*parsed);
    env.FromPub.clear();
  }
  if (env.Sign(h.priv)) return 0;
  auto wire = env.Marshal();
  if (!wire) return 0;
  Verify(*wire);
  return 0;
}
