#include "kep/verify.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "kep/codes.h"
#include "kep/devicecert.h"
#include "kep/id.h"
#include "testing/error_matchers.h"
#include "testing/pki.h"

namespace kestrova::kep {
namespace {

using crypto::Bytes;

constexpr const char* kSender = "123456786";
constexpr const char* kLocal = "987654329";
constexpr const char* kThird = "555555553";

Bytes VerifyPrivateKey(const crypto::Ed25519Key& k) {
  const auto seed = k.Seed();
  const auto pub = k.Public();
  Bytes out(seed.span().begin(), seed.span().end());
  out.insert(out.end(), pub.begin(), pub.end());
  return out;
}

Bytes PublicKey(const crypto::Ed25519Key& k) {
  const auto pub = k.Public();
  return Bytes(pub.begin(), pub.end());
}

std::string RequestBody(std::vector<Bytes> chain = {{1, 2, 3}}) {
  SessionRequest r;
  r.ViewerName = "Alice";
  r.Caps = {CapScreenView};
  r.Client = {.App = "kestrova", .Version = "1.0.0", .Platform = "linux"};
  r.Protos = {"kep/1"};
  r.Chain = std::move(chain);
  return MarshalSessionBody(r).value();
}

class VerifyIncomingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guard = NewReplayGuard(&clock, 0, {}, {});
    sid.fill(0x42);
  }

  Envelope Unsigned(std::string type, std::string body, int64_t seq) {
    Envelope e;
    e.V = 1;
    e.SID = sid;
    e.From = kSender;
    e.To = kLocal;
    e.Seq = seq;
    e.TS = base::UnixMilli(clock.Now());
    e.Type = std::move(type);
    e.Body = std::move(body);
    return e;
  }

  // The wire text of an envelope signed by key (the sender's own key by default).
  std::string Signed(Envelope e, const crypto::Ed25519Key* key = nullptr) {
    EXPECT_FALSE(e.Sign(VerifyPrivateKey(key ? *key : sender)));
    auto m = e.Marshal();
    EXPECT_TRUE(m.has_value()) << m.error().Text();
    return m.value_or("");
  }
  std::string Request(int64_t seq = 1) {
    return Signed(Unsigned("session.request", RequestBody(), seq));
  }

  // Options whose certificate function vouches for the sender's key and counts its calls.
  IncomingOptions Options() {
    IncomingOptions o;
    o.LocalID = kLocal;
    o.Guard = guard.get();
    o.CertKey = [this](const Envelope& env, const SessionBody* body) -> base::Result<Bytes> {
      ++certCalls;
      lastEnvType = env.Type;
      lastBody = body;
      return PublicKey(sender);
    };
    return o;
  }

  base::FakeClock clock;
  std::unique_ptr<ReplayGuard> guard;
  SessionID sid{};
  crypto::Ed25519Key sender = crypto::Ed25519Key::Generate();
  crypto::Ed25519Key other = crypto::Ed25519Key::Generate();
  int certCalls = 0;
  std::string lastEnvType;
  const SessionBody* lastBody = nullptr;
};

TEST_F(VerifyIncomingTest, AcceptsAndRecords) {
  auto [in, err] = VerifyIncoming(Request(), Options());
  ASSERT_OK(err);
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->Env.From, kSender);
  EXPECT_EQ(in->Env.Seq, 1);
  ASSERT_NE(in->Body, nullptr);
  const auto* req = dynamic_cast<const SessionRequest*>(in->Body.get());
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->ViewerName, "Alice");
  EXPECT_EQ(certCalls, 1);
  EXPECT_EQ(lastEnvType, "session.request");
  EXPECT_NE(lastBody, nullptr);
  EXPECT_EQ(guard->Len(), 1u);

  // The session goes on; a replayed copy passes every step up to the guard and fails there.
  const std::string cancel = Signed(Unsigned("session.cancel", R"({"reason":"user"})", 2));
  auto second = VerifyIncoming(cancel, Options());
  ASSERT_OK(second.Err);
  EXPECT_NE(dynamic_cast<const SessionCancel*>(second.In->Body.get()), nullptr);
  auto replay = VerifyIncoming(cancel, Options());
  EXPECT_FALSE(replay.In.has_value());
  EXPECT_EQ(replay.Err.Text(), "verify incoming: replay guard: seq 2 after 2: kep: replay");
  EXPECT_EQ(ErrorCode(replay.Err), "replay");
  EXPECT_EQ(certCalls, 3);
  auto again = VerifyIncoming(Request(), Options());
  EXPECT_EQ(again.Err.Text(),
            "verify incoming: replay guard: session.request with a sid seen before: kep: replay");
}

TEST_F(VerifyIncomingTest, FailuresBeforeTheGuardLeaveItUntouched) {
  const std::string good = Request();

  Envelope toThird = Unsigned("session.request", RequestBody(), 1);
  toThird.To = kThird;
  Envelope tampered = Unsigned("session.request", RequestBody(), 1);
  ASSERT_FALSE(tampered.Sign(VerifyPrivateKey(sender)));
  tampered.Seq = 2;  // after signing
  std::string dashedTo = good;
  const std::string to = base::Sprintf("\"to\":\"%s\"", kLocal);
  dashedTo.replace(dashedTo.find(to), to.size(), base::Sprintf("\"to\":\"%s\"", FormatID(kLocal)));
  Envelope badBody = Unsigned("session.request", R"({"viewer_name":"x"})", 1);
  const Bytes senderPub = PublicKey(sender);

  struct Case {
    std::string name;
    std::string raw;
    std::function<void(IncomingOptions&)> change;
    std::string text;  // the exact text, or a prefix when it ends with "..."
    base::Error sentinel;
    std::string code;
    int certCalls;
  };
  const std::vector<Case> cases = {
      {"no CertKey",
       good,
       [](IncomingOptions& o) { o.CertKey = nullptr; },
       "kep: verify incoming: CertKey and Guard are required",
       {},
       "internal",
       0},
      {"no Guard, bytes not looked at",
       "garbage",
       [](IncomingOptions& o) { o.Guard = nullptr; },
       "kep: verify incoming: CertKey and Guard are required",
       {},
       "internal",
       0},
      {"local ID in display form", good, [](IncomingOptions& o) { o.LocalID = FormatID(kLocal); },
       R"(verify incoming: local ID "987-654-329": kep: invalid device ID)", ErrInvalidID,
       "bad_request", 0},
      {"envelope too large", std::string(65537, ' '), nullptr,
       "verify incoming: parse envelope: 65537 bytes, limit 65536: kep: envelope too large",
       ErrEnvelopeTooLarge, "too_large", 0},
      {"envelope malformed", "{}", nullptr, "verify incoming: ...", ErrBadEnvelope, "bad_envelope",
       0},
      {"to in display form", dashedTo, nullptr, "verify incoming: ...", ErrBadEnvelope,
       "bad_envelope", 0},
      {"addressed to another device", Signed(toThird), nullptr,
       "verify incoming: envelope to 555555553, local ID 987654329: kep: envelope addressed to "
       "another device",
       ErrWrongRecipient, "bad_envelope", 0},
      {"signature does not verify", tampered.Marshal().value(), nullptr, "verify incoming: ...",
       ErrBadSignature, "bad_signature", 0},
      {"body out of limits", Signed(badBody), nullptr,
       R"(verify incoming: session.request: field "caps": missing: kep: bad message)",
       ErrBadMessage, "bad_request", 0},
      {"certificate refused", good,
       [](IncomingOptions& o) {
         o.CertKey = [](const Envelope&, const SessionBody*) -> base::Result<Bytes> {
           return base::Fail(base::Errorf("chain: %w", ErrCertRevoked));
         };
       },
       "verify incoming: certificate of 123456786: chain: kep: certificate revoked", ErrCertRevoked,
       "cert_revoked", 0},
      {"certificate function throws",
       good,
       [](IncomingOptions& o) {
         o.CertKey = [](const Envelope&, const SessionBody*) -> base::Result<Bytes> {
           throw std::runtime_error("boom");
         };
       },
       "verify incoming: certificate of 123456786: panic: ...",
       {},
       "internal",
       0},
      {"certified key is another", good,
       [this](IncomingOptions& o) {
         o.CertKey = [this](const Envelope&, const SessionBody*) -> base::Result<Bytes> {
           return PublicKey(other);
         };
       },
       "verify incoming: from_pub of 123456786 differs from its certificate key: kep: sender "
       "key does not match certificate",
       ErrSenderKeyMismatch, "cert_invalid", 0},
      {"certified key is a 31-byte prefix", good,
       [senderPub](IncomingOptions& o) {
         o.CertKey = [senderPub](const Envelope&, const SessionBody*) -> base::Result<Bytes> {
           return Bytes(senderPub.begin(), senderPub.begin() + 31);
         };
       },
       "verify incoming: from_pub of 123456786 differs from its certificate key: kep: sender "
       "key does not match certificate",
       ErrSenderKeyMismatch, "cert_invalid", 0},
      {"signed by a key other than the certified one",
       Signed(Unsigned("session.request", RequestBody(), 1), &other), nullptr,
       "verify incoming: from_pub of 123456786 differs from its certificate key: kep: sender "
       "key does not match certificate",
       ErrSenderKeyMismatch, "cert_invalid", 1},
      {"pin differs", good,
       [this](IncomingOptions& o) {
         o.PinnedKey = [this](std::string_view) { return std::optional<Bytes>(PublicKey(other)); };
       },
       "verify incoming: key of 123456786 differs from the pinned key: kep: key changed",
       ErrKeyChanged, "key_changed", 1},
      {"pin of another length", good,
       [senderPub](IncomingOptions& o) {
         o.PinnedKey = [senderPub](std::string_view) {
           Bytes longer = senderPub;
           longer.push_back(0);
           return std::optional<Bytes>(longer);
         };
       },
       "verify incoming: key of 123456786 differs from the pinned key: kep: key changed",
       ErrKeyChanged, "key_changed", 1},
      {"pin lookup throws",
       good,
       [](IncomingOptions& o) {
         o.PinnedKey = [](std::string_view) -> std::optional<Bytes> {
           throw std::runtime_error("store gone");
         };
       },
       "verify incoming: pinned key of 123456786: panic: ...",
       {},
       "internal",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    certCalls = 0;
    IncomingOptions opts = Options();
    if (c.change) c.change(opts);
    auto [in, err] = VerifyIncoming(c.raw, opts);
    EXPECT_FALSE(in.has_value());
    ASSERT_TRUE(err);
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(err.Text().starts_with(c.text.substr(0, c.text.size() - 3))) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.text);
    }
    if (c.sentinel) {
      EXPECT_THAT(err, testing::IsError(c.sentinel));
    }
    EXPECT_EQ(ErrorCode(err), c.code);
    EXPECT_EQ(certCalls, c.certCalls);
    EXPECT_EQ(guard->Len(), 0u);
  }

  // Nothing was recorded: the genuine sender's envelope with the same sid and seq passes.
  auto [in, err] = VerifyIncoming(good, Options());
  ASSERT_OK(err);
  EXPECT_EQ(guard->Len(), 1u);
}

TEST_F(VerifyIncomingTest, Pins) {
  IncomingOptions opts = Options();
  std::vector<std::string> asked;
  std::optional<Bytes> pin;
  opts.PinnedKey = [&](std::string_view id) {
    asked.emplace_back(id);
    return pin;
  };
  // No pin: no check.
  auto r = VerifyIncoming(Request(), opts);
  ASSERT_OK(r.Err);
  EXPECT_EQ(asked, std::vector<std::string>{kSender});
  // A pin equal to the key.
  pin = PublicKey(sender);
  r = VerifyIncoming(Signed(Unsigned("sdp.answer", R"({"sdp":"v=0"})", 2)), opts);
  ASSERT_OK(r.Err);
  // Any other pin.
  pin = PublicKey(other);
  r = VerifyIncoming(Signed(Unsigned("sdp.answer", R"({"sdp":"v=0"})", 3)), opts);
  EXPECT_THAT(r.Err, testing::IsError(ErrKeyChanged));
  // The refused envelope was not recorded.
  pin.reset();
  r = VerifyIncoming(Signed(Unsigned("sdp.answer", R"({"sdp":"v=0"})", 3)), opts);
  EXPECT_OK(r.Err);
}

TEST_F(VerifyIncomingTest, UnknownTypeIsReturnedWithItsError) {
  ASSERT_FALSE(VerifyIncoming(Request(), Options()).Err);
  const std::string future = Signed(Unsigned("session.pause", R"({"until":5})", 2));

  auto [in, err] = VerifyIncoming(future, Options());
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->Env.Type, "session.pause");
  EXPECT_EQ(in->Env.Seq, 2);
  EXPECT_EQ(in->Body, nullptr);
  EXPECT_EQ(lastEnvType, "session.pause");
  EXPECT_EQ(lastBody, nullptr);  // the certificate function saw no body
  EXPECT_EQ(err.Text(),
            R"(verify incoming: session body: type "session.pause": kep: unknown message type)");
  EXPECT_THAT(err, testing::IsError(ErrUnknownType));
  EXPECT_EQ(ErrorCode(err), "unsupported");

  // The guard recorded it like any other: a second copy fails there, without an envelope.
  auto copy = VerifyIncoming(future, Options());
  EXPECT_FALSE(copy.In.has_value());
  EXPECT_THAT(copy.Err, testing::IsError(ErrReplay));
  EXPECT_FALSE(base::Is(copy.Err, ErrUnknownType));

  // An unknown type fails every other step like a known one: here, its certificate.
  IncomingOptions opts = Options();
  opts.CertKey = [](const Envelope&, const SessionBody* body) -> base::Result<Bytes> {
    if (body == nullptr) return base::Fail(base::Errorf("no body: %w", ErrBadMessage));
    return Bytes{};
  };
  auto refused = VerifyIncoming(Signed(Unsigned("session.pause", "{}", 3)), opts);
  EXPECT_FALSE(refused.In.has_value());
  EXPECT_EQ(refused.Err.Text(),
            "verify incoming: certificate of 123456786: no body: kep: bad message");

  // A malformed body of a known type is no unknown type: no envelope comes back.
  auto bad = VerifyIncoming(Signed(Unsigned("sdp.answer", R"({"sdp":""})", 4)), Options());
  EXPECT_FALSE(bad.In.has_value());
  EXPECT_THAT(bad.Err, testing::IsError(ErrBadMessage));
}

// The certificate function as the host's signalling client fills it for a new request: the
// request's chain verified as a device chain naming the envelope's sender and key.
TEST_F(VerifyIncomingTest, WithADeviceChain) {
  namespace pki = kestrova::testing;
  const base::Time now = clock.Now();
  pki::CertSpec rootSpec{.common_name = "Test Root",
                         .not_before = now - base::hours(24),
                         .not_after = now + base::hours(24 * 365),
                         .is_ca = true};
  pki::MintedCert root = pki::MustMint(rootSpec, nullptr);
  pki::CertSpec caSpec{.common_name = "Kestrova Device CA 1",
                       .not_before = now - base::hours(24),
                       .not_after = now + base::hours(24 * 365),
                       .is_ca = true,
                       .max_path_len = 0,
                       .key_usage = pki::kKuKeyCertSign | pki::kKuCrlSign,
                       .ext_key_usages = {"clientAuth"}};
  pki::MintedCert ca = pki::MustMint(caSpec, &root);
  auto leafFor = [&](const std::string& id) {
    pki::CertSpec s{.subject_key = sender,
                    .common_name = FormatID(id),
                    .uris = {DeviceURI(id)},
                    .not_before = now - base::hours(1),
                    .not_after = now + base::hours(24),
                    .key_usage = pki::kKuDigitalSignature,
                    .ext_key_usages = {"clientAuth"}};
    return pki::MustMint(s, &ca);
  };
  const CertList roots = {root.cert};

  IncomingOptions opts = Options();
  opts.CertKey = [&](const Envelope& env, const SessionBody* body) -> base::Result<Bytes> {
    const auto* req = dynamic_cast<const SessionRequest*>(body);
    if (req == nullptr) {
      return base::Fail(base::Errorf("session.request body: %w", ErrBadMessage));
    }
    DeviceChainOptions dc;
    dc.ExpectID = env.From;
    dc.ExpectPub = env.FromPub;
    dc.IsRevoked = [](const crypto::Certificate&) { return false; };
    auto cert = VerifyDeviceChain(req->Chain, &roots, clock.Now(), dc);
    if (!cert) return base::Fail(cert.error());
    return Bytes(cert->Key.begin(), cert->Key.end());
  };

  // A chain naming another device: refused, and not recorded.
  const pki::MintedCert wrongLeaf = leafFor(kThird);
  auto r = VerifyIncoming(
      Signed(Unsigned("session.request", RequestBody({wrongLeaf.der, ca.der}), 1)), opts);
  EXPECT_FALSE(r.In.has_value());
  EXPECT_THAT(r.Err, testing::IsError(ErrCertInvalid)) << r.Err.Text();
  EXPECT_TRUE(r.Err.Text().starts_with("verify incoming: certificate of 123456786: "));
  EXPECT_EQ(guard->Len(), 0u);

  const pki::MintedCert leaf = leafFor(kSender);
  r = VerifyIncoming(Signed(Unsigned("session.request", RequestBody({leaf.der, ca.der}), 1)), opts);
  ASSERT_OK(r.Err);
  EXPECT_EQ(guard->Len(), 1u);

  // Any other body is refused by this certificate function.
  r = VerifyIncoming(Signed(Unsigned("sdp.answer", R"({"sdp":"v=0"})", 2)), opts);
  EXPECT_EQ(r.Err.Text(),
            "verify incoming: certificate of 123456786: session.request body: kep: bad message");
}

}  // namespace
}  // namespace kestrova::kep
