#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "base/format.h"
#include "kep/labels.h"
#include "signalclient/client_test_util.h"
#include "signalclient/proxy_test_util.h"

namespace kestrova::signalclient::internal {
namespace {

using testing::devservice::HandshakeScript;
using testutil::ServiceFixture;

class Handshake : public ServiceFixture {};

TEST_F(Handshake, DirectLoginIsBoundToTheTLSConnection) {
  auto c = newCore({kep::FeatureAccountV1, kep::FeatureSessionBeaconV1});
  HandshakeScript s;
  s.beacon_interval = 30;
  svc().ScriptHandshake(s);
  auto conn = c->connect(base::Context());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto logins = svc().Logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].id, device->ID());
  EXPECT_TRUE(logins[0].client_certificate);
  EXPECT_NE(logins[0].binding, crypto::Bytes(32, 0));  // the server's own exporter verified it
  EXPECT_TRUE(logins[0].user_agent.empty() ||
              logins[0].user_agent.find("kestrova/") == std::string::npos);
  EXPECT_EQ(logins[0].app.name, "kestrova");
  EXPECT_EQ(logins[0].app.platform, "linux");
  EXPECT_EQ((*conn)->proto, "kep/1");
  EXPECT_EQ((*conn)->since, clock.Now());
  EXPECT_TRUE(c->accountOn);
  EXPECT_EQ(c->beaconSeconds, 30);
  EXPECT_EQ(c->guard().ClockOffset(), base::Duration(0));
}

// The development service serves the demo for hours: a connection that ends must give back its
// descriptors, or a long run exhausts them.
TEST_F(Handshake, TheServiceLetsGoOfConnectionsThatEnded) {
  const auto openFds = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const auto once = [&] {
    auto c = newCore();
    auto conn = c->connect(base::Context());
    ASSERT_TRUE(conn) << conn.error().Text();
    auto served = svc().WaitConn();
    ASSERT_NE(served, nullptr);
    conn->reset();
    c.reset();
    ASSERT_TRUE(served->WaitEnded());
  };
  once();  // the first connection opens what stays for the service's life
  const size_t before = openFds();
  for (int i = 0; i < 20; ++i) once();
  // Ending is seen a moment before the socket is closed.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (openFds() > before + 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LE(openFds(), before + 2);
}

TEST_F(Handshake, ThroughHTTPConnectAndSOCKS5Proxies) {
  testutil::ConnectProxy http;
  cfg.Proxy = [&] { return std::optional<std::string>("http://" + http.Addr()); };
  auto c = newCore();
  auto conn = c->connect(base::Context());
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(http.Tunnels(), 1);

  testutil::Socks5Proxy socks;
  socks.MapName("signal.localhost", svc().Addr());
  const std::string port = svc().Addr().substr(svc().Addr().rfind(':') + 1);
  cfg.URL = "wss://signal.localhost:" + port + "/v1/signal";
  cfg.TLS = net::TlsConfig{};
  cfg.TLS->server_name = "localhost";
  cfg.Proxy = [&] { return std::optional<std::string>("socks5://" + socks.Addr()); };
  auto c2 = newCore();
  auto conn2 = c2->connect(base::Context());
  ASSERT_TRUE(conn2) << conn2.error().Text();
  EXPECT_EQ(socks.LastRequestedHost(), "signal.localhost");
  EXPECT_EQ(svc().Logins().size(), 2u);
}

TEST_F(Handshake, APIModeUsesAZeroBindingAndNoClientCertificate) {
  cfg.APIMode = true;
  cfg.APIRoots = svc().Pki().Roots();
  cfg.App.version = "1.2.3";
  auto c = newCore();
  auto conn = c->connect(base::Context());
  ASSERT_TRUE(conn) << conn.error().Text();
  auto logins = svc().Logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_FALSE(logins[0].client_certificate);
  EXPECT_EQ(logins[0].binding, crypto::Bytes(32, 0));
  EXPECT_EQ(logins[0].user_agent, "kestrova/1.2.3 (linux)");
}

TEST_F(Handshake, ServerTimeLimits) {
  // Exactly 24 h ahead passes, with the warning event at the challenge and at the welcome.
  HandshakeScript ok;
  ok.challenge_offset = base::hours(24);
  ok.welcome_offset = base::hours(24);
  svc().ScriptHandshake(ok);
  auto c = newCore();
  ASSERT_TRUE(c->connect(base::Context()));
  int events = 0;
  while (auto ev = c->events().TryRecv()) {
    EXPECT_EQ(ev->Kind, EventClockOffset);
    EXPECT_EQ(ev->ClockOffset, base::hours(24));
    ++events;
  }
  EXPECT_EQ(events, 2);
  EXPECT_EQ(c->guard().ClockOffset(), base::hours(24));

  // 24 h and 1 ms ahead is refused at the challenge: no auth goes out.
  HandshakeScript bad;
  bad.challenge_offset = base::hours(24) + base::milliseconds(1);
  svc().ScriptHandshake(bad);
  auto c2 = newCore();
  auto conn = c2->connect(base::Context());
  ASSERT_FALSE(conn);
  EXPECT_TRUE(base::Is(conn.error(), ErrHandshakeFailed));
  EXPECT_EQ(conn.error().Text(),
            "challenge: server time differs from the local clock by 24h0m0.001s, limit 24h0m0s: "
            "signalclient: handshake failed");
  auto frames = svc().HandshakeFrames();
  ASSERT_EQ(frames.size(), 2u);
  ASSERT_EQ(frames[1].size(), 1u);  // the hello only
  EXPECT_NE(frames[1][0].find("\"t\":\"hello\""), std::string::npos);
  EXPECT_TRUE(logged("server time is implausible; handshake refused"));

  // Times no clock arithmetic can hold (the largest the wire carries, and the year 5138) are
  // as implausible as a day's difference.
  for (int64_t far : {int64_t{9007199254740991}, int64_t{100000000000000}}) {
    HandshakeScript wild;
    wild.challenge_server_millis = far;
    svc().ScriptHandshake(wild);
    auto cw = newCore();
    auto refused = cw->connect(base::Context());
    ASSERT_FALSE(refused) << far;
    EXPECT_TRUE(base::Is(refused.error(), ErrHandshakeFailed)) << refused.error().Text();
    EXPECT_EQ(cw->guard().ClockOffset(), base::Duration{}) << far;
  }

  // Exactly 10 minutes raises no event.
  HandshakeScript ten;
  ten.challenge_offset = -base::minutes(10);
  ten.welcome_offset = -base::minutes(10);
  svc().ScriptHandshake(ten);
  auto c3 = newCore();
  ASSERT_TRUE(c3->connect(base::Context()));
  EXPECT_FALSE(c3->events().TryRecv());
}

TEST_F(Handshake, ProtocolFailures) {
  kep::ErrorMessage nonFatal;
  nonFatal.Code = kep::CodeRateLimited;
  nonFatal.Message = "slow down";
  auto nonFatalRaw = kep::MarshalMessage(nonFatal);
  ASSERT_TRUE(nonFatalRaw);
  struct Case {
    std::string name;
    HandshakeScript script;
    std::string want;
  };
  std::vector<Case> cases;
  {
    HandshakeScript s;
    s.challenge_proto = "kep/2";
    cases.push_back(
        {"proto", s, "challenge proto \"kep/2\" was not offered: signalclient: handshake failed"});
  }
  {
    HandshakeScript s;
    s.instead_of_challenge = *nonFatalRaw;
    cases.push_back({"error", s,
                     "await challenge: signalclient: handshake failed: signalclient: server error "
                     "rate_limited (fatal false): slow down"});
  }
  {
    HandshakeScript s;
    s.welcome_id = testutil::MakeID("98765432");
    cases.push_back({"welcome id", s,
                     base::Sprintf("welcome for %s, device is %s: signalclient: handshake failed",
                                   *s.welcome_id, device->ID())});
  }
  {
    HandshakeScript s;
    s.instead_of_welcome = R"({"t":"pong","ts":1})";
    s.instead_of_welcome = R"({"t":"lookup.result","rid":1,"id":")" + device->ID() +
                           R"(","online":false,"revoked":false,"chain":[]})";
    cases.push_back(
        {"not welcome", s, "await welcome: got \"lookup.result\": signalclient: handshake failed"});
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc().ScriptHandshake(c.script);
    auto core = newCore();
    auto conn = core->connect(base::Context());
    ASSERT_FALSE(conn);
    EXPECT_TRUE(base::Is(conn.error(), ErrHandshakeFailed));
    EXPECT_EQ(conn.error().Text(), c.want);
    if (c.name == "error") {
      const ServerError* se = base::As<ServerError>(conn.error());
      ASSERT_NE(se, nullptr);
      EXPECT_FALSE(se->Fatal);
    }
  }
}

TEST_F(Handshake, PingsAndUnknownTypesBeforeTheChallengeAreSkipped) {
  HandshakeScript s;
  s.before_challenge = {R"({"t":"ping","ts":5})", R"({"t":"shiny.new","x":1})"};
  svc().ScriptHandshake(s);
  auto c = newCore();
  ASSERT_TRUE(c->connect(base::Context()));
  auto frames = svc().HandshakeFrames();
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].size(), 2u);  // hello and auth: the ping got no pong
  EXPECT_NE(frames[0][1].find("\"t\":\"auth\""), std::string::npos);
}

TEST_F(Handshake, FeatureNegotiation) {
  struct Case {
    std::vector<kep::Feature> offered, welcomed;
    int64_t beacon;
    bool account;
    int64_t want_beacon;
  } cases[] = {
      {{kep::FeatureAccountV1}, {}, 0, false, 0},
      {{}, {kep::FeatureAccountV1}, 0, false, 0},
      {{kep::FeatureAccountV1}, {kep::FeatureAccountV1}, 0, true, 0},
      {{kep::FeatureSessionBeaconV1}, {kep::FeatureSessionBeaconV1}, 0, false, 0},
      {{kep::FeatureSessionBeaconV1}, {kep::FeatureSessionBeaconV1}, 45, false, 45},
      {{}, {kep::FeatureSessionBeaconV1}, 45, false, 0},
  };
  for (const auto& tc : cases) {
    HandshakeScript s;
    s.welcome_features = tc.welcomed;
    s.beacon_interval = tc.beacon;
    svc().ScriptHandshake(s);
    auto c = newCore(tc.offered);
    c->accountOn = !tc.account;
    c->beaconSeconds = 99;
    ASSERT_TRUE(c->connect(base::Context()));
    EXPECT_EQ(c->accountOn, tc.account);
    EXPECT_EQ(c->beaconSeconds, tc.want_beacon);
  }
}

TEST_F(Handshake, DeviceFailuresFailTheConnect) {
  device->signErr_ = base::Error::New("token gone");
  auto c = newCore();
  auto conn = c->connect(base::Context());
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "auth: sign: token gone");
  device->signErr_ = {};

  device->SetChain({});
  auto c2 = newCore();
  auto conn2 = c2->connect(base::Context());
  ASSERT_FALSE(conn2);
  EXPECT_NE(conn2.error().Text().find("signalclient: device has no certificate"), std::string::npos)
      << conn2.error().Text();
}

TEST_F(Handshake, OwnConnectionCheckRunsAfterTheServiceChainCheck) {
  cfg.TLS = net::TlsConfig{};
  cfg.TLS->server_name = "localhost";
  cfg.TLS->verify_connection = [](const net::ConnectionState&) {
    return base::Error::New("own check ran");
  };
  auto c = newCore();
  auto conn = c->connect(base::Context());
  ASSERT_FALSE(conn);
  // The service chain passed, so the caller's own check ran next and decided.
  EXPECT_NE(conn.error().Text().find("own check ran"), std::string::npos) << conn.error().Text();
}

TEST_F(Handshake, OwnChainAndItsRenewal) {
  auto n = validate(cfg);
  ASSERT_TRUE(n);
  auto ca = verifyOwnChain(*n);
  ASSERT_TRUE(ca) << ca.error().Text();
  auto fn = currentOwnCA(*n, std::move(*ca));
  crypto::Certificate first = fn();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.DER(), svc().Pki().DeviceCA().der);

  // A chain that does not verify: one warning, the old CA stays.
  auto chain = device->Chain();
  chain[0][chain[0].size() - 1] ^= 1;
  device->SetChain(chain);
  EXPECT_EQ(fn().DER(), svc().Pki().DeviceCA().der);
  EXPECT_EQ(fn().DER(), svc().Pki().DeviceCA().der);
  int warnings = 0;
  for (const auto& l : logs->Lines()) {
    warnings += l.find("local device chain does not verify") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1);

  device->SetChain({});
  auto bad = verifyOwnChain(*n);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("signalclient: own device chain: "));
}

TEST(SignalBindingLabel, EighteenPrintableBytes) {
  EXPECT_EQ(kep::kLabelSignalBinding.size(), 18u);
  for (char ch : kep::kLabelSignalBinding) EXPECT_TRUE(ch >= 0x21 && ch <= 0x7E);
}

}  // namespace
}  // namespace kestrova::signalclient::internal
