#include "signalclient/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "kep/b64u.h"
#include "kep/envelope.h"
#include "signalclient/client.h"
#include "signalclient/client_test_util.h"
#include "signalclient/session_internal.h"

namespace kestrova::signalclient {
namespace {

using testutil::MakeID;
using testutil::TestDevice;

class MapPins final : public Pins {
 public:
  base::Result<std::optional<crypto::Bytes>> Pinned(std::string_view id) const override {
    std::lock_guard lock(mu);
    auto it = pins.find(std::string(id));
    if (it == pins.end()) return std::optional<crypto::Bytes>();
    return std::optional<crypto::Bytes>(it->second);
  }
  mutable std::mutex mu;
  std::map<std::string, crypto::Bytes> pins;
};

// Two real clients through the local service: `viewer` runs the session layer under test; the
// host side is scripted by hand, capturing what it is relayed and signing its own answers.
class SessionTest : public testutil::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    if (HasFatalFailure()) return;
    start = clock.Now();  // both connections' ping timers count from here
    pins = std::make_shared<MapPins>();
    cfg.Pins = pins;
    cfg.Transparency = transparency;
    auto v = Client::dial(base::Context(), cfg, {});
    ASSERT_TRUE(v) << v.error().Text();
    viewer = std::move(*v);
    viewerConn = svc().WaitConn();
    ASSERT_TRUE(viewerConn);
    viewerConn->SetAutoAnswer(true);

    hostDev = std::make_shared<TestDevice>(MakeID("87654321"));
    auto chain = svc().Pki().Issue(hostDev->PublicKey(), hostDev->ID());
    ASSERT_TRUE(chain) << chain.error().Text();
    hostDev->SetChain(*chain);
    svc().SetLookupChain(hostDev->ID(), *chain);
    Config hc = cfg;
    hc.Device = hostDev;
    hc.Pins = std::make_shared<testutil::NoPins>();
    hc.Transparency.reset();
    auto h = Client::dial(base::Context(), hc, {});
    ASSERT_TRUE(h) << h.error().Text();
    host = std::move(*h);
    hostConn = svc().WaitConn();
    ASSERT_TRUE(hostConn);
    hostConn->SetAutoAnswer(true);
    host->impl().setHooks(
        {.processRelay = [this](const base::Context&, const kep::RelayDeliver& r) {
          auto env = r.Envelope();
          if (env) (void)got.TrySend(*env);
        }});
  }
  void TearDown() override {
    if (viewer) (void)viewer->Close();
    if (host) (void)host->Close();
    ServiceFixture::TearDown();
  }

  // The next envelope relayed to the host, waiting in real time.
  std::optional<kep::Envelope> next(base::Duration d = base::seconds(10)) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), base::SystemClock(), d);
    auto e = got.Recv(ctx);
    cancel();
    if (!e) return std::nullopt;
    return *e;
  }

 public:
  // Sends one envelope from the host, signed with hostDev's key unless signer is given.
  void hostSend(const kep::SessionID& sid, std::string_view type, std::string body,
                const TestDevice* signer = nullptr) {
    kep::Envelope e;
    e.V = kep::kEnvelopeVersion;
    e.SID = sid;
    e.From = hostDev->ID();
    e.To = device->ID();
    e.FromPub = hostDev->PublicKey();
    e.Seq = ++hostSeq;
    e.TS = base::UnixMilli(clock.Now());
    e.Type = std::string(type);
    e.Body = std::move(body);
    auto sb = e.SignedBytes();
    ASSERT_TRUE(sb);
    auto sig =
        (signer ? signer : hostDev.get())
            ->Sign(crypto::ByteView(reinterpret_cast<const uint8_t*>(sb->data()), sb->size()));
    ASSERT_TRUE(sig);
    e.Sig = *sig;
    auto raw = e.Marshal();
    ASSERT_TRUE(raw) << raw.error().Text();
    kep::RelaySend m;
    m.To = device->ID();
    m.Env = *raw;
    ASSERT_FALSE(host->impl().send(base::Context(), m));
  }

  std::string acceptBody(std::vector<kep::Cap> granted, std::string proto = "kep/1",
                         std::vector<crypto::Bytes> chain = {}) {
    kep::SessionAccept a;
    a.Proto = std::move(proto);
    a.Granted = std::move(granted);
    a.HostName = "Front desk";
    a.Chain = chain.empty() ? hostDev->Chain() : std::move(chain);
    // Written by hand so that bodies validation refuses can be sent as well.
    std::string out = R"({"chain":[)";
    for (size_t i = 0; i < a.Chain.size(); ++i) {
      if (i) out += ",";
      out += "\"" + kep::EncodeB64u(a.Chain[i]) + "\"";
    }
    out += R"(],"features":[],"granted":[)";
    for (size_t i = 0; i < a.Granted.size(); ++i) {
      if (i) out += ",";
      out += "\"" + a.Granted[i].String() + "\"";
    }
    out += R"(],"host_name":"Front desk","proto":")" + a.Proto + "\"}";
    return out;
  }

  std::shared_ptr<Session> request(std::vector<kep::Cap> caps = {kep::CapScreenView}) {
    auto s = viewer->RequestSession(base::Context(), hostDev->ID(), caps, "Alice");
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return nullptr;
    auto env = next();
    EXPECT_TRUE(env);
    if (env) {
      EXPECT_EQ(env->Type, "session.request");
      EXPECT_EQ(env->Seq, 1);
    }
    return *s;
  }

  std::shared_ptr<Session> accepted() {
    auto s = request();
    if (!s) return nullptr;
    hostSend(s->SID(), "session.accept", acceptBody({kep::CapScreenView}));
    auto [ctx, cancel] = base::WithTimeout(base::Context(), base::SystemClock(), base::seconds(10));
    EXPECT_FALSE(s->Await(ctx));
    cancel();
    return s;
  }

  std::optional<Event> eventOf(EventKind kind) {
    for (int i = 0; i < 50; ++i) {
      auto [ctx, cancel] =
          base::WithTimeout(base::Context(), base::SystemClock(), base::seconds(10));
      auto e = viewer->Events().Recv(ctx);
      cancel();
      if (!e) return std::nullopt;
      if (e->Kind == kind) return *e;
    }
    return std::nullopt;
  }

  // Moves the fake clock forward by d in steps of at most 5 s, as a quiet connection lives
  // through it: when a step reaches a client's 25 s ping tick, waits until that client has sent
  // its ping and heard the service's pong before the next step, so neither a ping nor its 10 s
  // write deadline is skipped over.
  void advanceServed(base::Duration d) {
    Client* clients[] = {viewer.get(), host.get()};
    while (d > base::Duration(0)) {
      const base::Duration step = std::min(d, base::Duration(base::seconds(5)));
      const base::Duration before = clock.Now() - start;
      d -= step;
      const bool tick =
          (before + step) / internal::kPingInterval > before / internal::kPingInterval;
      int armed[2];
      int64_t heard[2];
      for (int i = 0; i < 2; ++i) {
        armed[i] = clients[i]->impl().pingTimersArmed.load();
        heard[i] = clients[i]->impl().framesRead.load();
      }
      clock.Advance(step);
      if (!tick) continue;
      // Nothing else flows meanwhile, so the next frame a client reads is its pong.
      for (int i = 0; i < 2; ++i) {
        auto& impl = clients[i]->impl();
        ASSERT_TRUE(waitUntil([&] { return impl.pingTimersArmed.load() > armed[i]; }));
        ASSERT_TRUE(waitUntil([&] { return impl.framesRead.load() > heard[i]; }));
      }
    }
  }
  static bool waitUntil(const std::function<bool()>& ok) {
    for (int i = 0; i < 10000; ++i) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ok();
  }

  void waitDone(Session& s) { EXPECT_TRUE(s.Done().WaitFor(base::seconds(10))); }

  std::shared_ptr<MapPins> pins;
  std::optional<TransparencyConfig> transparency;  // the viewer's; set before SetUp dials
  std::unique_ptr<Client> viewer, host;
  std::shared_ptr<testing::devservice::SignalConn> viewerConn, hostConn;
  std::shared_ptr<TestDevice> hostDev;
  base::Queue<kep::Envelope> got{1024};
  int64_t hostSeq = 0;
  base::Time start{};
};

TEST_F(SessionTest, AcceptedRequestAwaitsAndEndsByPartner) {
  auto s = accepted();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State(), State::Accepted);
  EXPECT_EQ(s->Role(), Role::Viewer);
  EXPECT_EQ(s->SAS().size(), 7u);
  ASSERT_TRUE(s->Accepted());
  EXPECT_EQ(s->Accepted()->HostName, "Front desk");
  EXPECT_EQ(s->Peer().Pin, PinNone);
  EXPECT_FALSE(s->Peer().Fingerprint.empty());

  hostSend(s->SID(), "session.end", R"({"reason":"user"})");
  waitDone(*s);
  auto ended = base::As<EndedError>(s->Err());
  ASSERT_TRUE(ended) << s->Err().Text();
  EXPECT_TRUE(ended->Remote);
  EXPECT_EQ(ended->Reason, kep::EndUser);
  EXPECT_FALSE(s->Await(base::Context()));  // accepted before it ended
  EXPECT_FALSE(next(base::milliseconds(300))) << "nothing goes back on a received end";
}

TEST_F(SessionTest, UnansweredRequestIsCanceledAfter75Seconds) {
  auto s = request();  // its timer is armed once it returns
  ASSERT_TRUE(s);
  advanceServed(base::seconds(74));
  EXPECT_EQ(s->State(), State::Requesting);
  advanceServed(base::seconds(1));
  waitDone(*s);
  base::Error err = s->Await(base::Context());
  EXPECT_TRUE(base::Is(err, ErrTimeout)) << err.Text();
  EXPECT_EQ(err.Text(), "no session.accept within 1m15s: signalclient: timeout");
  auto env = next();
  ASSERT_TRUE(env) << ::testing::PrintToString(logs->Lines());
  EXPECT_EQ(env->Type, "session.cancel");
  EXPECT_EQ(env->Body, R"({"reason":"timeout"})");
  EXPECT_EQ(env->Seq, 2);
}

TEST_F(SessionTest, FullMessageQueueEndsTheSession) {
  auto s = accepted();
  ASSERT_TRUE(s);
  const std::string cand =
      R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdp_mid":"0","sdp_mline_index":0,"ufrag":"u"})";
  // Paced in batches the client's relay queue (128) holds, so none is dropped before the
  // session sees it: only the session's own queue may overflow here.
  for (size_t i = 1; i <= kSessionQueue + 1; ++i) {
    hostSend(s->SID(), "ice.candidate", cand);
    if (i % 64 == 0) {
      ASSERT_TRUE(waitUntil([&] { return s->Messages().Len() == i; })) << i;
    }
  }
  waitDone(*s);
  EXPECT_TRUE(base::Is(s->Err(), kep::ErrBusy)) << s->Err().Text();
  EXPECT_EQ(s->Messages().Len(), kSessionQueue);
  auto env = next();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Type, "session.end");
  EXPECT_EQ(env->Body, R"({"reason":"error"})");
}

TEST_F(SessionTest, ConcurrentSendsLeaveInSequenceOrder) {
  auto s = accepted();
  ASSERT_TRUE(s);
  const std::string cand =
      R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdp_mid":"0","sdp_mline_index":0,"ufrag":"u","extra":1})";
  constexpr int kPer = 40;
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < kPer; ++i) EXPECT_FALSE(s->Send(base::Context(), "ice.candidate", cand));
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < 2 * kPer; ++i) {
    auto env = next();
    ASSERT_TRUE(env);
    EXPECT_EQ(env->Seq, i + 2);
    EXPECT_EQ(env->Body.find("extra"), std::string::npos) << "unknown members never leave";
  }
}

TEST_F(SessionTest, SendAndEndRefuseWrongRoleStateAndReason) {
  auto s = request();
  ASSERT_TRUE(s);
  const std::string offer = R"({"sdp":"v=0"})";
  base::Error err = s->Send(base::Context(), "sdp.offer", offer);
  EXPECT_TRUE(base::Is(err, ErrNotAllowed));
  EXPECT_NE(err.Text().find("as viewer"), std::string::npos) << err.Text();
  err = s->Send(base::Context(), "ice.done", "{}");
  EXPECT_NE(err.Text().find("in state requesting"), std::string::npos) << err.Text();
  err = s->End(base::Context(), "user");
  EXPECT_EQ(
      err.Text(),
      "signalclient: end in state requesting: signalclient: operation not allowed in this state");
  EXPECT_FALSE(s->Cancel(base::Context()));
  EXPECT_TRUE(base::As<CanceledError>(s->Err()));
  auto env = next();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Type, "session.cancel");
  EXPECT_EQ(env->Body, R"({"reason":"user"})");
  err = s->Cancel(base::Context());
  EXPECT_NE(err.Text().find("in state ended"), std::string::npos);

  auto a = accepted();
  ASSERT_TRUE(a);
  err = a->End(base::Context(), "cancelled");
  EXPECT_TRUE(base::Is(err, kep::ErrBadMessage));
  EXPECT_EQ(a->State(), State::Accepted);
  EXPECT_FALSE(a->End(base::Context(), "user"));
  env = next();
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Type, "session.end");
  EXPECT_TRUE(a->Done().Done());
}

TEST_F(SessionTest, RelayFailVariants) {
  auto fail = [&](const Session& s, std::string to, kep::Code code, int64_t retry) {
    kep::RelayFail f;
    f.To = std::move(to);
    f.SID.bytes.assign(s.SID().begin(), s.SID().end());
    f.Code = code;
    f.RetryAfter = retry;
    ASSERT_FALSE(viewerConn->SendMessage(f));
  };
  auto a = accepted();
  ASSERT_TRUE(a);
  fail(*a, hostDev->ID(), kep::CodeRateLimited, 5);
  fail(*a, MakeID("11111111"), kep::CodeOffline, 0);  // not the partner: ignored
  auto r = request();
  ASSERT_TRUE(r);
  fail(*r, hostDev->ID(), kep::CodeRateLimited, 100000);
  waitDone(*r);
  auto rf = base::As<RelayFailError>(r->Err());
  ASSERT_TRUE(rf) << r->Err().Text();
  EXPECT_EQ(rf->RetryAfter, base::seconds(86400));
  EXPECT_EQ(a->State(), State::Accepted);
  EXPECT_TRUE(logged("relay rate limited by the server; the accepted session continues"));
}

TEST_F(SessionTest, CloseEndsSessionsAndSendsNothing) {
  auto a = accepted();
  auto r = request();
  ASSERT_TRUE(a && r);
  ASSERT_FALSE(viewer->Close());
  for (auto* s : {a.get(), r.get()}) {
    EXPECT_TRUE(s->Done().Done());
    EXPECT_TRUE(base::Is(s->Err(), ErrClosed)) << s->Err().Text();
  }
  EXPECT_FALSE(next(base::milliseconds(300)));
  auto again = viewer->RequestSession(base::Context(), hostDev->ID(), {kep::CapScreenView}, "A");
  EXPECT_FALSE(again);
}

TEST_F(SessionTest, RequestFailsEarlyOnBadInput) {
  std::string own = device->ID();
  own.insert(3, "-");
  auto s = viewer->RequestSession(base::Context(), own, {kep::CapScreenView}, "A");
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), kep::ErrInvalidID)) << s.error().Text();
  s = viewer->RequestSession(base::Context(), hostDev->ID(), {}, "A");
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), kep::ErrBadMessage)) << s.error().Text();
  s = viewer->RequestSession(base::Context(), MakeID("22222222"), {kep::CapScreenView}, "A");
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrPartnerOffline)) << s.error().Text();
  EXPECT_FALSE(next(base::milliseconds(200)));
}

TEST_F(SessionTest, ChangedPinRefusesAndRaisesEvent) {
  {
    std::lock_guard lock(pins->mu);
    pins->pins[hostDev->ID()] = crypto::Bytes(32, 7);
  }
  auto s = viewer->RequestSession(base::Context(), hostDev->ID(), {kep::CapScreenView}, "A");
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), kep::ErrKeyChanged)) << s.error().Text();
  auto ev = eventOf(EventKeyChanged);
  ASSERT_TRUE(ev);
  ASSERT_TRUE(ev->Peer);
  EXPECT_EQ(ev->Peer->Pin, PinChanged);
  EXPECT_FALSE(next(base::milliseconds(200)));
}

// Accepts the viewer refuses, and what goes back to the host.
TEST_F(SessionTest, RefusedAccepts) {
  auto other = std::make_shared<TestDevice>(MakeID("33333333"));
  auto otherChain = svc().Pki().Issue(other->PublicKey(), hostDev->ID());
  ASSERT_TRUE(otherChain) << otherChain.error().Text();
  struct Case {
    std::string name;
    std::function<void(SessionTest&, const Session&)> send;
    std::optional<std::string> final;  // the body of "session.end", or nothing sent
    base::Error want;
    bool event = true;  // an event of kind 4 carrying the partner
  };
  const std::vector<Case> cases = {
      {"grant without view",
       [](SessionTest& t, const Session& s) {
         t.hostSend(s.SID(), "session.accept", t.acceptBody({kep::CapInputControl}));
       },
       R"({"reason":"error"})", kep::ErrBadMessage},
      {"forged grant without view",
       [&](SessionTest& t, const Session& s) {
         t.hostSend(s.SID(), "session.accept", t.acceptBody({kep::CapInputControl}), other.get());
       },
       std::nullopt, kep::ErrBadSignature},
      {"more granted than asked",
       [](SessionTest& t, const Session& s) {
         t.hostSend(s.SID(), "session.accept",
                    t.acceptBody({kep::CapScreenView, kep::CapClipboardRead}));
       },
       R"({"reason":"error"})", kep::ErrBadMessage, false},
      {"chain of another key",
       [&](SessionTest& t, const Session& s) {
         t.hostSend(s.SID(), "session.accept",
                    t.acceptBody({kep::CapScreenView}, "kep/1", *otherChain));
       },
       std::nullopt, kep::ErrSenderKeyMismatch},
      {"other proto",
       [](SessionTest& t, const Session& s) {
         t.hostSend(s.SID(), "session.accept", t.acceptBody({kep::CapScreenView}, "kep/2"));
       },
       R"({"reason":"error"})", kep::ErrBadMessage, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = request();
    ASSERT_TRUE(s);
    c.send(*this, *s);
    waitDone(*s);
    EXPECT_TRUE(base::Is(s->Err(), c.want)) << s->Err().Text();
    if (c.event) {
      auto ev = eventOf(EventEnvelopeRejected);
      ASSERT_TRUE(ev);
      ASSERT_TRUE(ev->Peer);
      EXPECT_EQ(ev->Peer->ID, hostDev->ID());
    }
    auto env = next(base::milliseconds(c.final ? 10000 : 300));
    if (c.final) {
      ASSERT_TRUE(env);
      EXPECT_EQ(env->Type, "session.end");
      EXPECT_EQ(env->Body, *c.final);
    } else {
      EXPECT_FALSE(env);
    }
  }
}

TEST(WithScreenViewGranted, AddsTheGrantOnlyToAPlainGrantedList) {
  struct Case {
    std::string body;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"granted":["input.control"],"proto":"kep/1"})",
       R"({"granted":["screen.view","input.control"],"proto":"kep/1"})"},
      {R"({ "granted" : [ ] , "x":1 })", R"({ "granted" : ["screen.view"] , "x":1 })"},
      {R"({"granted":["screen.view"]})", std::nullopt},
      {R"({"granted":["screen\u002eview"]})", std::nullopt},  // the same grant, escaped
      {R"({"granted":"input.control"})", std::nullopt},
      {R"({"granted":[1]})", std::nullopt},
      {R"({"Granted":["input.control"]})", std::nullopt},
      {R"(["granted"])", std::nullopt},
      {R"({"granted":[)", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::withScreenViewGranted(c.body), c.want) << c.body;
  }
}

class ViewerTransparencyTest : public SessionTest {
 protected:
  void SetUp() override {
    transparency = TransparencyConfig{.Source = log, .Keys = {crypto::Bytes(32, 9)}};
    SessionTest::SetUp();
  }
  std::shared_ptr<testutil::UnreachableLog> log = std::make_shared<testutil::UnreachableLog>();
};

TEST_F(ViewerTransparencyTest, TheAcceptingHostsChainIsChecked) {
  auto s = request();
  ASSERT_TRUE(s);
  EXPECT_EQ(log->heads.load(), 0) << "nothing is checked before the host accepts";
  hostSend(s->SID(), "session.accept", acceptBody({kep::CapScreenView}));
  auto ev = eventOf(EventTransparency);
  ASSERT_TRUE(ev);
  ASSERT_TRUE(ev->Transparency);
  EXPECT_EQ(ev->Transparency->PeerID, hostDev->ID());
  EXPECT_EQ(ev->Transparency->CertKey, kep::TLogCertKey(hostDev->Chain()[0]));
  EXPECT_EQ(ev->Transparency->Code, "head_unavailable");
  EXPECT_EQ(log->heads.load(), 1);
}

}  // namespace
}  // namespace kestrova::signalclient
