#include "identity/apiclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "platform/net/http.h"
#include "platform/net/tls.h"
#include "testing/error_matchers.h"
#include "testing/pki.h"

namespace kestrova::identity {
namespace {

using base::Context;

// Certificates of these tests are valid only around this time, far from the real clock, so a
// passing handshake shows that the injected clock judged them.
const base::Time kNow = base::FromUnixMilli(1'900'000'000'000);

net::Request NewRequest(const std::string& url) {
  net::Request r;
  auto u = net::ParseURL(url);
  EXPECT_TRUE(u) << url;
  if (u) r.url = *u;
  return r;
}

struct Marker {
  int value = 0;
};

// Records what reaches the wrapped transport.
class RecordingTransport final : public net::Transport {
 public:
  base::Result<net::Response> RoundTrip(const Context& ctx, const net::Request& req) override {
    user_agents.push_back(req.header.Get("User-Agent"));
    const Marker* m = ctx.Value<Marker>();
    markers.push_back(m ? m->value : -1);
    net::Response r;
    r.status_code = 204;
    r.status = "204 No Content";
    return r;
  }
  std::vector<std::string> user_agents;
  std::vector<int> markers;
};

TEST(UserAgentTransportTest, AddsTheNameOnlyWhenMissing) {
  auto next = std::make_shared<RecordingTransport>();
  userAgentTransport ua(next);
  const Context ctx = base::WithValue(Context::Background(), Marker{7});

  net::Request bare = NewRequest("https://api.test/v1/x");
  bare.header.Set("X-Other", "1");
  ASSERT_TRUE(ua.RoundTrip(ctx, bare));
  EXPECT_FALSE(bare.header.Has("User-Agent"));  // the caller's request is untouched
  EXPECT_EQ(bare.header.entries().size(), 1u);

  net::Request named = NewRequest("https://api.test/v1/x");
  named.header.Set("User-Agent", "custom/2");
  ASSERT_TRUE(ua.RoundTrip(ctx, named));

  net::Request empty = NewRequest("https://api.test/v1/x");
  empty.header.Set("User-Agent", "");
  ASSERT_TRUE(ua.RoundTrip(ctx, empty));
  EXPECT_EQ(empty.header.Get("User-Agent"), "");

  EXPECT_EQ(next->user_agents,
            (std::vector<std::string>{"kestrova-client", "custom/2", "kestrova-client"}));
  EXPECT_EQ(next->markers, (std::vector<int>{7, 7, 7}));  // the caller's context goes along
}

TEST(ServiceTransportTest, Settings) {
  base::FakeClock clock(kNow);
  net::TlsConfig tls;
  tls.server_name = "api.test";
  tls.next_protos = {"h2", "http/1.1"};
  const net::TransportOptions opt = serviceTransportOptions(tls, nullptr, clock);
  EXPECT_EQ(opt.tls_handshake_timeout, base::seconds(10));
  EXPECT_EQ(opt.response_header_timeout, base::seconds(30));
  EXPECT_EQ(opt.max_idle_conns, 2u);
  EXPECT_EQ(opt.idle_conn_timeout, base::seconds(90));
  EXPECT_FALSE(opt.disable_keep_alives);
  EXPECT_TRUE(opt.tls_config.next_protos.empty());  // never offers HTTP/2
  EXPECT_EQ(opt.tls_config.server_name, "api.test");
  EXPECT_EQ(opt.clock, &clock);
  ASSERT_TRUE(opt.dial_context);
  EXPECT_FALSE(opt.dial_tls_context);

  // The zero LocalhostDialer: a localhost name never reaches the resolver and fails on
  // loopback; an unsupported network is refused.
  auto refused = opt.dial_context(Context::Background(), "udp", "localhost:1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "identity: dial localhost:1: unsupported network \"udp\"");

  const net::Client client = serviceClient(std::make_shared<RecordingTransport>(), clock);
  EXPECT_EQ(client.timeout(), base::seconds(60));
}

// A TLS server for "api.test" whose certificates are valid around kNow only.
struct ApiServer {
  testing::TestPki pki;
  std::unique_ptr<net::HttpServer> server;
  std::mutex mu;
  std::vector<std::string> user_agents;
  std::vector<std::string> server_names;
  std::atomic<int> followed{0};
  std::string port;

  explicit ApiServer(uint16_t max_version = 0) {
    auto minted =
        testing::MintChain("api.test", {"api.test"}, kNow - base::hours(1), kNow + base::hours(24));
    EXPECT_TRUE(minted);
    pki = std::move(*minted);
    net::TlsConfig tls;
    tls.max_version = max_version;
    tls.certificates = {
        net::TlsCertificate::FromKey(pki.leaf.key, {pki.leaf.der, pki.intermediate.der})};
    server = std::make_unique<net::HttpServer>(net::ServerOptions{.tls = tls});
    server->Handle("GET", "/v1/pki/challenge",
                   [this](const Context&, const net::ServerRequest& req, net::ResponseWriter& w) {
                     {
                       std::lock_guard lock(mu);
                       user_agents.push_back(req.header.Get("User-Agent"));
                       server_names.push_back(req.tls ? req.tls->server_name : "<plain>");
                     }
                     w.header().Set("Location", "/moved");
                     w.WriteHeader(302);
                     w.Write("see /moved");
                   });
    server->Handle("", "/moved",
                   [this](const Context&, const net::ServerRequest&, net::ResponseWriter& w) {
                     ++followed;
                     w.Write("moved");
                   });
    EXPECT_FALSE(server->Start("127.0.0.1:0"));
    std::string host;
    EXPECT_FALSE(net::SplitHostPort(server->Addr(), &host, &port));
  }

  std::shared_ptr<const net::CertPool> Roots() const {
    auto pool = std::make_shared<net::CertPool>();
    pool->AddCert(pki.root.cert);
    return pool;
  }
};

TEST(APIClientTest, RedirectIsReturnedAndUserAgentAdded) {
  ApiServer srv;
  base::FakeClock clock(kNow);
  // The service's name in the URL, the connection to the local server.
  LocalhostDialer dialer{.ConnectAddr = "localhost:" + srv.port};
  auto client = apiClient("api.test", &dialer, srv.Roots(), clock);
  ASSERT_TRUE(client) << client.error().Text();

  net::Request req = NewRequest("https://api.test/v1/pki/challenge");
  auto resp = client->Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 302);
  EXPECT_EQ(resp->header.Get("Location"), "/moved");
  EXPECT_EQ(*resp->ReadBody(100), "see /moved");
  ASSERT_TRUE(resp->tls);
  EXPECT_EQ(resp->tls->version, net::kVersionTLS13);
  EXPECT_EQ(srv.followed.load(), 0);
  EXPECT_FALSE(req.header.Has("User-Agent"));

  req.header.Set("User-Agent", "account-page/3");
  resp = client->Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 302);
  resp->body->Close();

  std::lock_guard lock(srv.mu);
  EXPECT_EQ(srv.user_agents, (std::vector<std::string>{"kestrova-client", "account-page/3"}));
  EXPECT_EQ(srv.server_names, (std::vector<std::string>{"api.test", "api.test"}));
}

TEST(APIClientTest, CertificatesAreJudgedOnTheGivenClock) {
  ApiServer srv;
  LocalhostDialer dialer{.ConnectAddr = "localhost:" + srv.port};
  // A day and a half later the server's certificate has expired.
  base::FakeClock late(kNow + base::hours(36));
  auto client = apiClient("api.test", &dialer, srv.Roots(), late);
  ASSERT_TRUE(client);
  auto resp = client->Get(Context::Background(), "https://api.test/v1/pki/challenge");
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp, testing::IsError(net::ErrHandshake));
  EXPECT_NE(resp.error().Text().find("expired"), std::string::npos) << resp.error().Text();
}

TEST(APIClientTest, RefusesTLS12AndUnknownRoots) {
  ApiServer tls12(net::kVersionTLS12);
  base::FakeClock clock(kNow);
  LocalhostDialer dialer{.ConnectAddr = "localhost:" + tls12.port};
  auto client = apiClient("api.test", &dialer, tls12.Roots(), clock);
  ASSERT_TRUE(client);
  auto resp = client->Get(Context::Background(), "https://api.test/v1/pki/challenge");
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp, testing::IsError(net::ErrHandshake));

  // Without roots the operating system's store is used, which does not know the test root.
  ApiServer srv;
  LocalhostDialer to_srv{.ConnectAddr = "localhost:" + srv.port};
  auto system_roots = apiClient("api.test", &to_srv, nullptr, clock);
  ASSERT_TRUE(system_roots);
  resp = system_roots->Get(Context::Background(), "https://api.test/v1/pki/challenge");
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp, testing::IsError(net::ErrHandshake));
  EXPECT_NE(resp.error().Text().find("certificate verify failed"), std::string::npos)
      << resp.error().Text();

  std::lock_guard lock(srv.mu);
  EXPECT_TRUE(srv.user_agents.empty());
}

TEST(APIClientTest, EmptyHostFailsBeforeAnythingIsBuilt) {
  base::FakeClock clock(kNow);
  auto cfg = apiTLSConfig("", nullptr, clock);
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "identity: api TLS config: empty server name");
  auto client = apiClient("", nullptr, nullptr, clock);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "identity: api TLS config: empty server name");

  auto ok = apiTLSConfig("api.test", nullptr, clock);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->min_version, net::kVersionTLS13);
  EXPECT_EQ(ok->server_name, "api.test");
  EXPECT_EQ(ok->root_cas, nullptr);
  EXPECT_TRUE(ok->certificates.empty());
  EXPECT_FALSE(ok->get_client_certificate);
  EXPECT_FALSE(ok->verify_connection);
  ASSERT_TRUE(ok->time);
  EXPECT_EQ(ok->time(), kNow);
}

}  // namespace
}  // namespace kestrova::identity
