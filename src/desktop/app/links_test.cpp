#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "desktop/app/runtime.h"
#include "desktop/app/runtime_internal.h"
#include "identity/sealedfile.h"
#include "kep/codes.h"
#include "kep/fingerprint.h"
#include "kep/id.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::app::internal {
namespace {

using ::kestrova::testing::IsError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A valid device ID starting with prefix (8 digits): the check digit is found by trying.
std::string validLinkID(std::string_view prefix) {
  for (char d = '0'; d <= '9'; ++d) {
    std::string id = std::string(prefix) + d;
    if (kep::ValidID(id)) return id;
  }
  ADD_FAILURE() << "no check digit for " << prefix;
  return {};
}

std::array<uint8_t, 32> keyOf(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return k;
}

// A device with a real pin store in a temporary folder and a settable certificate.
class pinDevice : public device, public ephemeralDevice {
 public:
  pinDevice() {
    std::array<uint8_t, 32> k = keyOf(7);
    auto c = identity::sealedCipher::New("KEPINS", crypto::ByteView(k.data(), k.size()));
    EXPECT_TRUE(c);
    pins_ =
        std::make_shared<identity::PinStore>(dir_ / "pins.bin", std::move(*c), base::SystemClock());
  }
  void enrol(std::string id, base::Time notAfter, bool ephemeral) {
    std::lock_guard lock(mu_);
    id_ = std::move(id);
    notAfter_ = notAfter;
    ephemeral_ = ephemeral;
  }
  void failPins(base::Error err) {
    std::lock_guard lock(mu_);
    pinsErr_ = std::move(err);
  }
  identity::PinStore& store() { return *pins_; }

  std::vector<crypto::Bytes> Chain() const override { return {}; }
  base::Error Enroll(const base::Context&, const net::Client&, std::string_view, std::string_view,
                     std::string_view) override {
    return {};
  }
  bool Enrolled() const override {
    std::lock_guard lock(mu_);
    return !id_.empty();
  }
  std::string Fingerprint() const override { return "fp-of-device"; }
  std::string ID() const override {
    std::lock_guard lock(mu_);
    return id_;
  }
  base::Time NotAfter() const override {
    std::lock_guard lock(mu_);
    return notAfter_;
  }
  base::Result<std::shared_ptr<identity::PinStore>> Pins() override {
    std::lock_guard lock(mu_);
    if (pinsErr_) return base::Fail(pinsErr_);
    return pins_;
  }
  std::array<uint8_t, 32> PublicKey() const override { return {}; }
  base::Error RenewLoop(const base::Context&, const net::Client&, std::string_view) override {
    return {};
  }
  base::Error Reset() override { return {}; }
  std::array<uint8_t, 64> Sign(crypto::ByteView) const override { return {}; }
  crypto::Ed25519Key TLSKey() const override { return key_; }
  bool Ephemeral() const override {
    std::lock_guard lock(mu_);
    return ephemeral_;
  }

 private:
  kestrova::testing::TempDir dir_;
  std::shared_ptr<identity::PinStore> pins_;
  mutable std::mutex mu_;
  std::string id_;
  base::Time notAfter_{};
  bool ephemeral_ = false;
  base::Error pinsErr_;
  crypto::Ed25519Key key_ = crypto::Ed25519Key::Generate();
};

// A served client with every ability; requests and look-ups answer as scripted.
class fakeClient final : public signaling,
                         public accountMessages,
                         public turnSource,
                         public sessionRequester {
 public:
  base::Error Close() override { return {}; }
  base::Queue<signalclient::Event>& Events() override { return events_; }
  base::Result<std::shared_ptr<IncomingRequest>> NextIncoming(const base::Context& ctx) override {
    ctx.Wait();  // hands out no requests
    return base::Fail(ctx.Err());
  }
  base::Queue<std::shared_ptr<const kep::Message>>& Account() override { return account_; }
  base::Error PresenceSync(const base::Context&) override {
    ++presenceSyncs;
    return presenceErr;
  }
  std::pair<kep::TURNInfo, bool> TURN() const override { return {turn, true}; }
  base::Result<std::shared_ptr<signalclient::Session>> RequestSession(
      const base::Context&, std::string_view partnerID, std::vector<kep::Cap>,
      std::string_view viewerName) override {
    asked.push_back(std::string(partnerID) + "/" + std::string(viewerName));
    return base::Fail(base::Errorf("bridge: request session: %w", requestErr));
  }
  base::Result<signalclient::LookupResult> Lookup(const base::Context&,
                                                  std::string_view id) override {
    if (lookupErr) return base::Fail(lookupErr);
    signalclient::LookupResult r;
    r.ID = std::string(id);
    r.Peer = peer;
    return r;
  }

  kep::TURNInfo turn;
  base::Error requestErr, lookupErr, presenceErr;
  std::shared_ptr<const signalclient::Peer> peer;
  std::vector<std::string> asked;
  int presenceSyncs = 0;

 private:
  base::Queue<signalclient::Event> events_{4};
  base::Queue<std::shared_ptr<const kep::Message>> account_{4};
};

// A served client with no ability beyond the events.
class bareClient final : public signaling {
 public:
  base::Error Close() override { return {}; }
  base::Queue<signalclient::Event>& Events() override { return events_; }
  base::Result<std::shared_ptr<IncomingRequest>> NextIncoming(const base::Context& ctx) override {
    ctx.Wait();  // hands out no requests
    return base::Fail(ctx.Err());
  }

 private:
  base::Queue<signalclient::Event> events_{4};
};

class LinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = std::make_shared<pinDevice>();
    logs = std::make_shared<base::MemorySink>();
    Config cfg;
    cfg.DataDir = "/var/lib/kestrova";
    cfg.Server = "https://edge.example.com";
    cfg.Platform = "linux";
    cfg.AppVersion = "9.9";
    cfg.Logger = base::Logger(logs, clock);
    auto ep = newEndpoints(cfg.Server, "");
    ASSERT_TRUE(ep);
    rt = newRuntime(dev, net::Client(), cfg, *ep, clock);
    r = &rt->impl();
  }
  void serve(std::shared_ptr<signaling> c) {
    r->current.store(std::make_shared<const std::shared_ptr<signaling>>(std::move(c)));
  }

  base::FakeClock clock;
  std::shared_ptr<pinDevice> dev;
  std::shared_ptr<base::MemorySink> logs;
  std::unique_ptr<Runtime> rt;
  runtime* r = nullptr;
};

// ---- Status

TEST(TrackerTest, PrecedenceTable) {
  struct row {
    bool connected, renewing, certError;
    std::string_view code;
  };
  const row rows[] = {
      {false, false, false, kCodeOffline},     {true, false, false, kCodeOnline},
      {false, true, false, kCodeCertRenewing}, {true, true, false, kCodeCertRenewing},
      {false, false, true, kCodeCertError},    {true, false, true, kCodeCertError},
      {false, true, true, kCodeCertError},     {true, true, true, kCodeCertError},
  };
  for (const row& w : rows) {
    tracker t{base::Logger()};
    t.setConnected(w.connected);
    t.setRenewing(w.renewing);
    t.setCertError(w.certError);
    EXPECT_EQ(t.current().Code, w.code) << w.connected << " " << w.renewing << " " << w.certError;
  }
}

TEST(TrackerTest, RenewingOverConnectionAndCertErrorHidesBoth) {
  tracker t{base::Logger()};
  std::vector<std::string> seen;
  t.setSink([&](app::Status s) { seen.push_back(s.Code); });
  t.setConnected(true);
  t.setRenewing(true);
  t.setRenewing(false);
  t.setCertError(true);
  t.setConnected(false);  // nothing visible while the certificate is in error
  t.setRenewing(true);
  t.setRenewing(false);
  t.setCertError(true);
  t.setCertError(false);
  EXPECT_THAT(seen,
              ElementsAre("offline", "online", "cert_renewing", "online", "cert_error", "offline"));
}

TEST(TrackerTest, ConcurrentUpdatesReachTheSinkAsAlternatingChanges) {
  tracker t{base::Logger()};
  std::vector<std::string> seen;  // written under the tracker's sink lock only
  t.setSink([&](app::Status s) { seen.push_back(s.Code); });
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) t.setConnected((n + i) % 2 == 0);
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "offline");
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]) << i;
  EXPECT_EQ(seen.back(), t.current().Code);
}

TEST(TrackerTest, APanickingSinkIsLoggedPerDeliveryAndKeepsGettingChanges) {
  auto logs = std::make_shared<base::MemorySink>();
  tracker t{base::Logger(logs)};
  std::vector<std::string> seen;
  t.setSink([&](app::Status s) {
    seen.push_back(s.Code);
    if (seen.size() <= 2) throw std::runtime_error("tray gone");
  });
  t.setConnected(true);
  t.setRenewing(true);
  EXPECT_THAT(seen, ElementsAre("offline", "online", "cert_renewing"));
  ASSERT_EQ(logs->Lines().size(), 2u);
  EXPECT_THAT(logs->Lines()[0], HasSubstr("\"code\":\"offline\""));
  EXPECT_THAT(logs->Lines()[1], HasSubstr("\"msg\":\"status sink panicked\""));
  EXPECT_THAT(logs->Lines()[1], HasSubstr("tray gone"));
}

// ---- Identity summary

TEST_F(LinksTest, IdentityBeforeAndAfterEnrolment) {
  IdentityInfo before = rt->Identity();
  EXPECT_EQ(before.ToJSON(),
            R"({"enrolled":false,"id":"","fingerprint":"fp-of-device","certNotAfter":"",)"
            R"("ephemeral":false,"ephemeralExpired":false,"status":"offline","version":"9.9",)"
            R"("server":"https://edge.example.com"})");

  dev->enrol("123456789", base::FromUnixSeconds(1740830400), false);  // 2025-03-01T12:00:00Z
  r->track->setConnected(true);
  IdentityInfo after = rt->Identity();
  EXPECT_TRUE(after.Enrolled);
  EXPECT_EQ(after.ID, "123456789");
  EXPECT_EQ(after.CertNotAfter, "2025-03-01T12:00:00Z");
  EXPECT_EQ(after.Status, "online");
  // An expired ordinary certificate is not a temporary ID that ended.
  EXPECT_FALSE(after.EphemeralExpired);

  dev->enrol("123456789", base::Time{}, false);
  EXPECT_EQ(rt->Identity().CertNotAfter, "");
}

TEST_F(LinksTest, TemporaryIDEndsAtItsCertificateEndOrWhenTheLoopSaysSo) {
  dev->enrol("123456789", clock.Now() + base::seconds(10), true);
  IdentityInfo live = rt->Identity();
  EXPECT_TRUE(live.Ephemeral);
  EXPECT_FALSE(live.EphemeralExpired);
  r->ephemeralEnded.store(true);
  EXPECT_TRUE(rt->Identity().EphemeralExpired);
  r->ephemeralEnded.store(false);
  clock.Advance(base::seconds(10));  // the end itself counts as over
  EXPECT_TRUE(rt->Identity().EphemeralExpired);
}

// ---- Hooks

TEST_F(LinksTest, UILanguageFollowsTheInstalledSource) {
  EXPECT_EQ(rt->UILanguage(), "");
  rt->SetUILanguage([] { return std::string("de"); });
  EXPECT_EQ(rt->UILanguage(), "de");
  rt->SetUILanguage([]() -> std::string { throw std::runtime_error("settings gone"); });
  EXPECT_EQ(rt->UILanguage(), "");
  rt->SetUILanguage(nullptr);
  EXPECT_EQ(rt->UILanguage(), "");
}

// ---- The served client

TEST_F(LinksTest, WithoutAServedClientEveryLinkSaysSo) {
  auto ctx = base::Context::Background();
  EXPECT_FALSE(rt->TURN().second);
  EXPECT_THAT(rt->PresenceSync(ctx), IsError(ErrNotConnected));
  auto s = rt->RequestSession(ctx, "123456789", {kep::CapScreenView}, "Ann");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "app: not connected to the signaling server");

  serve(std::make_shared<bareClient>());
  EXPECT_FALSE(rt->TURN().second);
  EXPECT_THAT(rt->PresenceSync(ctx), IsError(ErrNoAccounts));
  EXPECT_THAT(rt->RequestSession(ctx, "123456789", {}, "Ann").error(),
              IsError(ErrNotConnectedSignaling));
}

TEST_F(LinksTest, TURNAndPresenceSyncGoToTheServedClient) {
  auto c = std::make_shared<fakeClient>();
  c->turn.Username = "u";
  c->presenceErr = base::Error::New("presence refused");
  serve(c);
  auto [turn, ok] = rt->TURN();
  EXPECT_TRUE(ok);
  EXPECT_EQ(turn.Username, "u");
  EXPECT_THAT(rt->PresenceSync(base::Context::Background()), IsError(c->presenceErr));
  EXPECT_EQ(c->presenceSyncs, 1);
}

TEST_F(LinksTest, KeyChangeRefusalBecomesKeyChangedErrorOnlyWithBothKeys) {
  const std::string id = validLinkID("12345678");
  const std::string spaced = id.substr(0, 3) + " " + id.substr(3, 3) + "-" + id.substr(6);
  auto c = std::make_shared<fakeClient>();
  c->requestErr = base::Errorf("session.request: %w", kep::ErrKeyChanged);
  auto peer = std::make_shared<signalclient::Peer>();
  peer->ID = id;
  peer->Key = keyOf(2);
  peer->Fingerprint = "new-fp";
  serve(c);
  auto ctx = base::Context::Background();

  // No pin for the partner: the refusal comes back as it was.
  c->peer = peer;
  auto s = rt->RequestSession(ctx, spaced, {kep::CapScreenView}, "Ann");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error(), IsError(kep::ErrKeyChanged));
  EXPECT_EQ(base::As<KeyChangedError>(s.error()), nullptr);
  EXPECT_THAT(s.error().Text(), HasSubstr("bridge: request session: "));

  auto old = keyOf(1);
  ASSERT_OK(dev->store().Set(id, crypto::ByteView(old.data(), old.size())));
  // The look-up fails or carries no verified partner: unchanged.
  c->lookupErr = base::Error::New("lookup failed");
  s = rt->RequestSession(ctx, spaced, {}, "Ann");
  EXPECT_EQ(base::As<KeyChangedError>(s.error()), nullptr);
  c->lookupErr = {};
  c->peer = nullptr;
  s = rt->RequestSession(ctx, spaced, {}, "Ann");
  EXPECT_EQ(base::As<KeyChangedError>(s.error()), nullptr);
  // The pin store does not open: unchanged.
  c->peer = peer;
  dev->failPins(base::Error::New("pins unreadable"));
  s = rt->RequestSession(ctx, spaced, {}, "Ann");
  EXPECT_EQ(base::As<KeyChangedError>(s.error()), nullptr);
  dev->failPins({});
  // An ID text that does not parse: unchanged.
  s = rt->RequestSession(ctx, "12", {}, "Ann");
  EXPECT_EQ(base::As<KeyChangedError>(s.error()), nullptr);

  // Both keys known.
  s = rt->RequestSession(ctx, spaced, {}, "Ann");
  ASSERT_FALSE(s);
  const KeyChangedError* kc = base::As<KeyChangedError>(s.error());
  ASSERT_NE(kc, nullptr);
  EXPECT_EQ(kc->ID, id);
  auto oldFP = kep::Fingerprint(crypto::ByteView(old.data(), old.size()));
  ASSERT_TRUE(oldFP);
  EXPECT_EQ(kc->OldFingerprint, *oldFP);
  EXPECT_EQ(kc->NewFingerprint, "new-fp");
  EXPECT_EQ(kc->NewKey, keyOf(2));
  EXPECT_THAT(kc->Err.Text(), HasSubstr("bridge: request session: session.request: "));
  EXPECT_THAT(s.error(), IsError(kep::ErrKeyChanged));

  // Other refusals pass through untouched.
  c->requestErr = base::Error::New("partner offline");
  s = rt->RequestSession(ctx, spaced, {}, "Ann");
  EXPECT_THAT(s.error(), IsError(c->requestErr));
  EXPECT_EQ(base::As<KeyChangedError>(s.error()), nullptr);
  EXPECT_EQ(c->asked.back(), spaced + "/Ann");
}

// ---- Key trust and pins

TEST_F(LinksTest, AllowedKeyStandsInForThePinFor120Seconds) {
  const std::string a = validLinkID("12345678"), b = validLinkID("87654321");
  auto stored = keyOf(1), fresh = keyOf(2), other = keyOf(3);
  ASSERT_OK(dev->store().Set(a, crypto::ByteView(stored.data(), stored.size())));
  devicePins pins(dev, r->trust);
  auto pinned = [&](const std::string& id) -> std::optional<crypto::Bytes> {
    auto p = pins.Pinned(id);
    EXPECT_TRUE(p);
    return p ? *p : std::nullopt;
  };
  const crypto::Bytes storedB(stored.begin(), stored.end()), freshB(fresh.begin(), fresh.end()),
      otherB(other.begin(), other.end());

  EXPECT_EQ(pinned(a), storedB);
  rt->Trust()->Allow(a, fresh);
  EXPECT_EQ(pinned(a), freshB);
  EXPECT_EQ(pinned(b), std::nullopt);  // another partner is not affected
  clock.Advance(base::seconds(119));
  EXPECT_EQ(pinned(a), freshB);
  clock.Advance(base::seconds(1));
  EXPECT_EQ(pinned(a), storedB);

  rt->Trust()->Allow(a, fresh);
  rt->Trust()->Allow(b, other);  // replaces the first
  EXPECT_EQ(pinned(a), storedB);
  EXPECT_EQ(pinned(b), otherB);
  rt->Trust()->Clear();
  EXPECT_EQ(pinned(b), std::nullopt);

  // A confirmed key answers even while the pin store cannot be read.
  dev->failPins(base::Error::New("pins unreadable"));
  rt->Trust()->Allow(a, fresh);
  EXPECT_EQ(pinned(a), freshB);
  auto broken = pins.Pinned(b);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Text(), "pins unreadable");
}

TEST_F(LinksTest, PinsAndExtraTrustStoreComeFromTheDevice) {
  auto p = rt->Pins();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->get(), &dev->store());
  // This device lacks the extra-trust ability.
  EXPECT_THAT(rt->ExtraTrustStore().error(), IsError(ErrNoExtraTrust));
}

// ---- Transparency

TEST(TLogSinkTest, RecordsThenNotifiesEvenWhenTheRecordFails) {
  auto logs = std::make_shared<base::MemorySink>();
  std::vector<std::string> recorded, emitted;
  base::Error recordErr;
  auto sink = NewTLogSink(
      [&](const TransparencyFailure& f) {
        recorded.push_back(f.PeerID + "/" + f.Reason.value);
        return recordErr;
      },
      base::Logger(logs),
      [&](std::string_view name, const std::string& payload) {
        emitted.push_back(std::string(name) + " " + payload);
      });
  sink(TransparencyFailure{.PeerID = "123456789", .Reason = "not_logged", .Kind = "missing"});
  recordErr = base::Error::New("audit log full");
  sink(TransparencyFailure{.PeerID = "123456789", .Reason = "forked", .Kind = "log"});
  EXPECT_THAT(recorded, ElementsAre("123456789/not_logged", "123456789/forked"));
  EXPECT_THAT(emitted, ElementsAre(R"(host:notice {"code":"tlog_missing","peer":"123456789"})",
                                   R"(host:notice {"code":"tlog_log","peer":"123456789"})"));
  ASSERT_EQ(logs->Lines().size(), 1u);
  EXPECT_THAT(logs->Lines()[0],
              HasSubstr("\"msg\":\"transparency failure not recorded in the audit log\""));
  EXPECT_THAT(logs->Lines()[0], HasSubstr("audit log full"));

  EXPECT_EQ(tlogNoticeCode("missing"), "tlog_missing");
  EXPECT_EQ(tlogNoticeCode("log"), "tlog_log");
  EXPECT_EQ(tlogNoticeCode(""), "tlog_log");
  EXPECT_EQ((NoticeEvent{.Code = "tlog_log", .Peer = ""}.ToJSON()), R"({"code":"tlog_log"})");
}

TEST_F(LinksTest, TransparencyFailureIsLoggedAndHandedToTheSinkOnItsOwnTask) {
  const TransparencyFailure f{.PeerID = "123456789", .Reason = "bad_proof", .Kind = "missing"};
  r->onTransparencyFailure(f);  // no sink: logged only
  base::Queue<std::string> got{4};
  std::thread::id caller = std::this_thread::get_id();
  std::atomic<bool> otherThread{false};
  rt->SetTransparencySink([&](const TransparencyFailure& x) {
    otherThread.store(std::this_thread::get_id() != caller);
    ASSERT_TRUE(got.TrySend(x.PeerID));
  });
  r->onTransparencyFailure(f);
  auto first = got.Recv(base::Context::Background());
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "123456789");
  EXPECT_TRUE(otherThread.load());

  rt->SetTransparencySink([](const TransparencyFailure&) { throw std::runtime_error("boom"); });
  r->onTransparencyFailure(f);
  ASSERT_OK(r->tlogTasks.Wait());
  auto lines = logs->Lines();
  ASSERT_EQ(lines.size(), 4u);
  for (int i : {0, 1, 2}) {
    EXPECT_THAT(lines[i],
                HasSubstr("partner certificate is not confirmed by the transparency log"));
    EXPECT_THAT(lines[i], HasSubstr("\"reason\":\"bad_proof\""));
  }
  EXPECT_THAT(lines[3], HasSubstr("\"msg\":\"transparency sink panicked\""));
  EXPECT_THAT(lines[3], HasSubstr("boom"));
}

// A pin device that also keeps tree heads: the store it hands out remembers the server.
class headsDevice final : public pinDevice, public headStoreDevice {
 public:
  class store final : public signalclient::STHStore {
   public:
    explicit store(std::string server) : server(std::move(server)) {}
    base::Result<std::optional<kep::STH>> LoadSTH() const override {
      return std::optional<kep::STH>();
    }
    base::Error SaveSTH(const kep::STH&) const override { return {}; }
    std::string server;
  };
  std::shared_ptr<signalclient::STHStore> TransparencyHeads(
      std::string_view server) const override {
    return std::make_shared<store>(std::string(server));
  }
};

TEST_F(LinksTest, EachDialAsksForTheTransparencyConfigurationOfTheServer) {
  std::string askedBase, askedServer;
  base::Error fail;
  r->tlogConfig = [&](std::string baseURL, std::shared_ptr<net::Client> client,
                      std::shared_ptr<signalclient::STHStore> store)
      -> base::Result<std::optional<signalclient::TransparencyConfig>> {
    askedBase = baseURL;
    EXPECT_EQ(client, r->edge);
    auto* s = dynamic_cast<headsDevice::store*>(store.get());
    askedServer = s ? s->server : "<none>";
    if (fail) return base::Fail(fail);
    return signalclient::TransparencyConfig{.Keys = {crypto::Bytes(32, 1)}};
  };
  auto c = r->signalConfig();
  ASSERT_TRUE(c.Transparency);
  EXPECT_EQ(c.Transparency->Keys.size(), 1u);
  EXPECT_EQ(askedBase, "https://edge.example.com");
  EXPECT_EQ(askedServer, "<none>") << "this device keeps no heads";

  r->dev = std::make_shared<headsDevice>();
  EXPECT_TRUE(r->signalConfig().Transparency);
  EXPECT_EQ(askedServer, "edge.example.com");

  fail = base::Error::New("log keys unreadable");
  EXPECT_FALSE(r->signalConfig().Transparency);
  ASSERT_EQ(logs->Lines().size(), 1u);
  EXPECT_THAT(logs->Lines()[0], HasSubstr("\"msg\":\"transparency check is off\""));
  EXPECT_THAT(logs->Lines()[0], HasSubstr("log keys unreadable"));
}

TEST_F(LinksTest, OnlyAFailedCheckReachesTheSink) {
  base::Queue<TransparencyFailure> got{4};
  rt->SetTransparencySink([&](const TransparencyFailure& f) { ASSERT_TRUE(got.TrySend(f)); });
  auto result = [](signalclient::TransparencyOutcome o, std::string code) {
    auto res = std::make_shared<signalclient::TransparencyResult>();
    res->PeerID = "123456789";
    res->Outcome = o;
    res->Code = std::move(code);
    res->Head.tree_size = 7;
    res->Head.signature = crypto::Bytes(64, 3);
    res->Previous = res->Head;
    return res;
  };
  r->handle({.Kind = signalclient::EventTransparency});
  r->handle({.Kind = signalclient::EventTransparency,
             .Transparency = result(signalclient::TransparencyVerified, "verified")});
  r->handle({.Kind = signalclient::EventTransparency,
             .Transparency = result(signalclient::TransparencyUnavailable, "busy")});
  r->handle({.Kind = signalclient::EventTransparency,
             .Transparency = result(signalclient::TransparencyFailed, "head_forked")});
  ASSERT_OK(r->tlogTasks.Wait());
  auto f = got.TryRecv();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->PeerID, "123456789");
  EXPECT_EQ(f->Reason.value, "forked");
  EXPECT_EQ(f->Kind, "log");
  ASSERT_TRUE(f->Event.Head);
  EXPECT_EQ(f->Event.Head->Size, 7u);
  EXPECT_TRUE(f->Event.Previous);
  EXPECT_FALSE(got.TryRecv()) << "verified, unavailable and empty results are not failures";
  ASSERT_EQ(logs->Lines().size(), 1u);
  EXPECT_THAT(logs->Lines()[0], HasSubstr("\"reason\":\"forked\""));
}

}  // namespace
}  // namespace kestrova::app::internal
