#include "identity/edgetls.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "identity/apiclient.h"
#include "identity/device_internal.h"
#include "identity/files.h"
#include "kep/cert.h"
#include "kep/id.h"
#include "platform/net/http.h"
#include "platform/net/tls.h"
#include "testing/error_matchers.h"
#include "testing/pki.h"
#include "testing/temp_dir.h"

namespace kestrova::identity {
namespace {

using base::Context;
using testing::MintedCert;
using testing::MustMint;

// Far from the real clock: a handshake that passes shows that the device's clock judged it.
const base::Time kEdgeNow = base::FromUnixMilli(1'900'000'000'000);
const std::vector<uint8_t> kSeed(32, 0x5a);

// The key store in memory: just enough for a Device.
class MemoryStore final : public keystore::Store {
 public:
  base::Error Delete(std::string_view name) override {
    std::lock_guard lock(mu_);
    if (entries_.erase(std::string(name)) == 0) return keystore::ErrNotFound;
    return {};
  }
  std::string Kind() const override { return "memory"; }
  base::Result<base::SecretBytes> Load(std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) return base::Fail(keystore::ErrNotFound);
    return base::SecretBytes(std::span<const uint8_t>(it->second));
  }
  base::Error Save(std::string_view name, std::span<const uint8_t> secret) override {
    std::lock_guard lock(mu_);
    entries_[std::string(name)].assign(secret.begin(), secret.end());
    return {};
  }
  bool Weak() const override { return true; }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<uint8_t>> entries_;
};

std::string SomeDeviceID() {
  for (char d = '0'; d <= '9'; ++d) {
    std::string id = std::string("12345678") + d;
    if (kep::ValidID(id)) return id;
  }
  return {};
}

// The service's PKI as the edge sees it: a root over a Service CA (edge certificates) and a
// Device CA (device certificates), plus a device whose key comes from kSeed.
struct EdgeFixture {
  base::FakeClock clock{kEdgeNow};
  testing::TempDir dir;
  MintedCert root = MustMint({.common_name = "Kestrova Root 1",
                              .not_before = kEdgeNow - base::hours(24 * 365),
                              .not_after = kEdgeNow + base::hours(24 * 365),
                              .is_ca = true},
                             nullptr);
  MintedCert service_ca = MustMint({.common_name = "Kestrova Service CA 1",
                                    .not_before = kEdgeNow - base::hours(24 * 30),
                                    .not_after = kEdgeNow + base::hours(24 * 30),
                                    .is_ca = true,
                                    .max_path_len = 0,
                                    .ext_key_usages = {"serverAuth"}},
                                   &root);
  MintedCert service_leaf = ServiceLeaf(service_ca, "edge.test");
  MintedCert device_ca = MustMint({.common_name = "Kestrova Device CA 1",
                                   .not_before = kEdgeNow - base::hours(24 * 30),
                                   .not_after = kEdgeNow + base::hours(24 * 30),
                                   .is_ca = true,
                                   .max_path_len = 0,
                                   .ext_key_usages = {"clientAuth"}},
                                  &root);
  std::string id = SomeDeviceID();
  std::shared_ptr<Device> device;

  EdgeFixture() {
    auto store = std::make_shared<MemoryStore>();
    EXPECT_FALSE(store->Save(kDeviceKeyName, kSeed));
    net::CertPool pool;
    pool.AddCert(root.cert);
    auto opened = Device::openWith(dir.path().string(), store, clock, pool);
    EXPECT_TRUE(opened) << opened.error().Text();
    if (opened) device = *opened;
  }

  MintedCert ServiceLeaf(const MintedCert& issuer, const std::string& name) {
    return MustMint({.common_name = name,
                     .dns_names = {name},
                     .not_before = kEdgeNow - base::hours(24 * 30),
                     .not_after = kEdgeNow + base::hours(24 * 30),
                     .ext_key_usages = {"serverAuth"}},
                    &issuer);
  }

  // A device certificate for the device's key, valid for [kEdgeNow - 1 h, kEdgeNow + 24 h].
  MintedCert DeviceLeaf() {
    auto key = crypto::Ed25519Key::FromSeed(kSeed);
    EXPECT_TRUE(key);
    return MustMint({.subject_key = *key,
                     .common_name = kep::FormatID(id),
                     .uris = {kep::DeviceURI(id)},
                     .not_before = kEdgeNow - base::hours(1),
                     .not_after = kEdgeNow + base::hours(24),
                     .ext_key_usages = {"clientAuth"}},
                    &device_ca);
  }

  void Enrol(const MintedCert& leaf) {
    auto st = std::make_shared<certState>();
    st->id = id;
    st->chain = {leaf.der, device_ca.der};
    st->leaf = leaf.CertRef();
    st->renewAt = kEdgeNow + base::hours(16);
    internal::deviceAccess::swapCert(*device, st);
  }
};

// An edge host on loopback that asks for (without requiring) a client certificate and records
// what each connection presented.
struct EdgeServer {
  std::unique_ptr<net::HttpServer> server;
  std::mutex mu;
  std::vector<std::vector<crypto::Bytes>> presented;
  std::vector<std::string> server_names;
  std::vector<std::string> user_agents;
  std::string port;

  EdgeServer(const MintedCert& leaf, const MintedCert& ca, uint16_t max_version = 0,
             std::shared_ptr<const net::CertPool> client_cas = nullptr) {
    net::TlsConfig tls;
    tls.max_version = max_version;
    tls.certificates = {net::TlsCertificate::FromKey(leaf.key, {leaf.der, ca.der})};
    tls.client_auth = net::ClientAuth::kRequestClientCert;
    tls.client_cas = std::move(client_cas);
    server = std::make_unique<net::HttpServer>(net::ServerOptions{.tls = tls});
    server->Handle(
        "", "/v1/pki/renew",
        [this](const Context&, const net::ServerRequest& req, net::ResponseWriter& w) {
          std::lock_guard lock(mu);
          presented.push_back(req.tls ? req.tls->peer_certificates : std::vector<crypto::Bytes>{});
          server_names.push_back(req.tls ? req.tls->server_name : "");
          user_agents.push_back(req.header.Get("User-Agent"));
          w.header().Set("Location", "https://edge.test/elsewhere");
          w.WriteHeader(302);
        });
    EXPECT_FALSE(server->Start("127.0.0.1:0"));
    std::string host;
    EXPECT_FALSE(net::SplitHostPort(server->Addr(), &host, &port));
  }

  std::vector<std::vector<crypto::Bytes>> Presented() {
    std::lock_guard lock(mu);
    return presented;
  }
};

base::Result<net::Response> RenewRequest(const net::Client& client) {
  net::Request req;
  req.method = "POST";
  req.url = *net::ParseURL("https://edge.test/v1/pki/renew");
  return client.Do(Context::Background(), req);
}

// Makes the next request open a new connection (and so run a new handshake).
void CloseIdle(const net::Client& client) {
  net::Transport* t = client.transport().get();
  if (auto* ua = dynamic_cast<userAgentTransport*>(t)) t = ua->next().get();
  auto* http = dynamic_cast<net::HttpTransport*>(t);
  ASSERT_NE(http, nullptr);
  http->CloseIdleConnections();
}

TEST(EdgeClientTest, PresentsTheDeviceCertificateChosenAtEachHandshake) {
  EdgeFixture f;
  ASSERT_TRUE(f.device);
  EdgeServer srv(f.service_leaf, f.service_ca);
  LocalhostDialer dialer{.ConnectAddr = "localhost:" + srv.port};
  auto client = EdgeClient(f.device, "edge.test", &dialer);
  ASSERT_TRUE(client) << client.error().Text();
  EXPECT_EQ(client->timeout(), base::seconds(60));

  // Not enrolled: the handshake goes on without a certificate and the server decides.
  auto resp = RenewRequest(*client);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 302);  // returned, not followed
  ASSERT_TRUE(resp->tls);
  EXPECT_EQ(resp->tls->version, net::kVersionTLS13);
  resp->body->Close();

  // Enrolling takes effect on the next new connection without rebuilding the client.
  const MintedCert leaf = f.DeviceLeaf();
  f.Enrol(leaf);
  CloseIdle(*client);
  resp = RenewRequest(*client);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 302);
  resp->body->Close();

  // Outside the leaf's validity on the device's clock nothing is sent, on either side.
  f.clock.SetWall(kEdgeNow + base::hours(24) + base::seconds(1));
  CloseIdle(*client);
  resp = RenewRequest(*client);
  ASSERT_TRUE(resp) << resp.error().Text();
  resp->body->Close();
  f.clock.SetWall(kEdgeNow - base::hours(1) - base::seconds(1));
  CloseIdle(*client);
  resp = RenewRequest(*client);
  ASSERT_TRUE(resp) << resp.error().Text();
  resp->body->Close();

  const std::vector<crypto::Bytes> none;
  const std::vector<crypto::Bytes> chain{leaf.der, f.device_ca.der};
  EXPECT_EQ(srv.Presented(), (std::vector<std::vector<crypto::Bytes>>{none, chain, none, none}));
  std::lock_guard lock(srv.mu);
  // The TLS name stays the service's while the connection goes to the local server; the edge
  // client names no product of its own.
  EXPECT_EQ(srv.server_names, std::vector<std::string>(4, "edge.test"));
  EXPECT_NE(srv.user_agents.at(0), kClientUserAgent);
}

TEST(EdgeClientTest, SendsNothingTheServerWouldNotAccept) {
  EdgeFixture f;
  ASSERT_TRUE(f.device);
  const MintedCert leaf = f.DeviceLeaf();
  f.Enrol(leaf);
  const MintedCert other_ca = MustMint({.common_name = "Other CA", .is_ca = true}, nullptr);

  for (bool names_device_ca : {false, true}) {
    auto cas = std::make_shared<net::CertPool>();
    cas->AddCert(names_device_ca ? f.device_ca.cert : other_ca.cert);
    EdgeServer srv(f.service_leaf, f.service_ca, 0, cas);
    LocalhostDialer dialer{.ConnectAddr = "localhost:" + srv.port};
    auto client = EdgeClient(f.device, "edge.test", &dialer);
    ASSERT_TRUE(client);
    auto resp = RenewRequest(*client);
    ASSERT_TRUE(resp) << resp.error().Text();
    resp->body->Close();
    const auto presented = srv.Presented();
    ASSERT_EQ(presented.size(), 1u);
    EXPECT_EQ(presented[0].size(), names_device_ca ? 2u : 0u) << names_device_ca;
  }
}

TEST(ClientCertificateTest, ValidityWindowAndRequest) {
  EdgeFixture f;
  ASSERT_TRUE(f.device);
  net::CertificateRequestInfo ed25519{
      .signature_schemes = {net::kSchemeEcdsaP256Sha256, net::kSchemeEd25519},
      .version = net::kVersionTLS13};
  EXPECT_TRUE(clientCertificate(*f.device, ed25519).empty());  // not enrolled

  const MintedCert leaf = f.DeviceLeaf();
  f.Enrol(leaf);
  struct Case {
    base::Time now;
    bool offered;
  };
  const Case cases[] = {
      {kEdgeNow, true},
      {kEdgeNow - base::hours(1), true},  // exactly NotBefore
      {kEdgeNow - base::hours(1) - base::seconds(1), false},
      {kEdgeNow + base::hours(24), true},  // exactly NotAfter
      {kEdgeNow + base::hours(24) + base::milliseconds(1), false},
  };
  for (const auto& c : cases) {
    f.clock.SetWall(c.now);
    const net::TlsCertificate cert = clientCertificate(*f.device, ed25519);
    EXPECT_EQ(!cert.empty(), c.offered) << base::FormatRFC3339Milli(c.now);
    if (!cert.empty()) {
      EXPECT_EQ(cert.chain, (std::vector<crypto::Bytes>{leaf.der, f.device_ca.der}));
      EXPECT_TRUE(cert.key);
    }
  }

  f.clock.SetWall(kEdgeNow);
  net::CertificateRequestInfo ecdsa_only{.signature_schemes = {net::kSchemeEcdsaP256Sha256},
                                         .version = net::kVersionTLS13};
  EXPECT_TRUE(clientCertificate(*f.device, ecdsa_only).empty());
}

TEST(EdgeClientTest, RefusesTLS12) {
  EdgeFixture f;
  ASSERT_TRUE(f.device);
  EdgeServer srv(f.service_leaf, f.service_ca, net::kVersionTLS12);
  LocalhostDialer dialer{.ConnectAddr = "localhost:" + srv.port};
  auto client = EdgeClient(f.device, "edge.test", &dialer);
  ASSERT_TRUE(client);
  auto resp = RenewRequest(*client);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp, testing::IsError(net::ErrHandshake));
  EXPECT_TRUE(srv.Presented().empty());

  // Should a connection ever come up with another version, the check after the handshake
  // refuses it.
  auto cfg = EdgeTLSConfig(f.device, "edge.test");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->min_version, net::kVersionTLS13);
  EXPECT_EQ(cfg->max_version, net::kVersionTLS13);
  ASSERT_TRUE(cfg->verify_connection);
  net::ConnectionState st;
  st.version = net::kVersionTLS12;
  st.peer_certificates = {f.service_leaf.der, f.service_ca.der};
  base::Error err = cfg->verify_connection(st);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "identity: edge negotiated TLS version 0x0303, want TLS 1.3");
  st.version = net::kVersionTLS13;
  EXPECT_FALSE(cfg->verify_connection(st));
}

TEST(EdgeClientTest, ServerChainMustFitTheServiceProfile) {
  EdgeFixture f;
  ASSERT_TRUE(f.device);
  // Trusted by the TLS stack (same root, right name), but the intermediate is no Service CA.
  const MintedCert plain_ca = MustMint({.common_name = "Kestrova Test Intermediate",
                                        .not_before = kEdgeNow - base::hours(24 * 30),
                                        .not_after = kEdgeNow + base::hours(24 * 30),
                                        .is_ca = true,
                                        .max_path_len = 0},
                                       &f.root);
  const MintedCert plain_leaf = f.ServiceLeaf(plain_ca, "edge.test");
  EdgeServer srv(plain_leaf, plain_ca);
  LocalhostDialer dialer{.ConnectAddr = "localhost:" + srv.port};
  auto client = EdgeClient(f.device, "edge.test", &dialer);
  ASSERT_TRUE(client);
  auto resp = RenewRequest(*client);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp, testing::IsError(kep::ErrCertWrongCA));
  EXPECT_NE(
      resp.error().Text().find("identity: edge certificate: verify service chain: intermediate "
                               "\"Kestrova Test Intermediate\" is not a Service CA: "),
      std::string::npos)
      << resp.error().Text();
  EXPECT_TRUE(srv.Presented().empty());

  // A chain under another root never gets past the TLS stack's own verification.
  const MintedCert stranger = MustMint({.common_name = "Stranger Root",
                                        .not_before = kEdgeNow - base::hours(24 * 30),
                                        .not_after = kEdgeNow + base::hours(24 * 30),
                                        .is_ca = true},
                                       nullptr);
  const MintedCert stranger_ca = MustMint({.common_name = "Kestrova Service CA 9",
                                           .not_before = kEdgeNow - base::hours(24 * 30),
                                           .not_after = kEdgeNow + base::hours(24 * 30),
                                           .is_ca = true,
                                           .max_path_len = 0,
                                           .ext_key_usages = {"serverAuth"}},
                                          &stranger);
  EdgeServer untrusted(f.ServiceLeaf(stranger_ca, "edge.test"), stranger_ca);
  LocalhostDialer to_untrusted{.ConnectAddr = "localhost:" + untrusted.port};
  auto untrusting = EdgeClient(f.device, "edge.test", &to_untrusted);
  ASSERT_TRUE(untrusting);
  resp = RenewRequest(*untrusting);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp, testing::IsError(net::ErrHandshake));

  // The profile check on the device's clock: once the service certificates are past their
  // end (and the skew), the chain is refused even though the stack's own check is configured
  // with the same clock.
  auto cfg = EdgeTLSConfig(f.device, "edge.test");
  ASSERT_TRUE(cfg);
  net::ConnectionState st;
  st.version = net::kVersionTLS13;
  st.peer_certificates = {f.service_leaf.der, f.service_ca.der};
  EXPECT_FALSE(cfg->verify_connection(st));
  f.clock.SetWall(kEdgeNow + base::hours(24 * 31));
  base::Error err = cfg->verify_connection(st);
  EXPECT_THAT(err, testing::IsError(kep::ErrCertExpired));
  EXPECT_TRUE(err.Text().starts_with("identity: edge certificate: ")) << err.Text();
  // And the host checked is the configured one.
  f.clock.SetWall(kEdgeNow);
  auto other = EdgeTLSConfig(f.device, "other.test");
  ASSERT_TRUE(other);
  err = other->verify_connection(st);
  EXPECT_THAT(err, testing::IsError(kep::ErrCertNameMismatch));
}

TEST(EdgeClientTest, EmptyHostFailsBeforeAnythingIsBuilt) {
  EdgeFixture f;
  ASSERT_TRUE(f.device);
  auto cfg = EdgeTLSConfig(f.device, "");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "identity: edge TLS config: empty server name");
  auto client = EdgeClient(f.device, "", nullptr);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Text(), "identity: edge TLS config: empty server name");

  auto api = APIClient(f.device, "", nullptr, nullptr);
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().Text(), "identity: api TLS config: empty server name");
}

TEST(APIClientTest, UsesTheDeviceClockAndNoClientCertificate) {
  EdgeFixture f;
  ASSERT_TRUE(f.device);
  f.Enrol(f.DeviceLeaf());
  // The API host is reached with ordinary TLS against the caller's roots; the device proves
  // itself by signed requests there, so no certificate is offered.
  EdgeServer srv(f.service_leaf, f.service_ca);
  auto roots = std::make_shared<net::CertPool>();
  roots->AddCert(f.root.cert);
  LocalhostDialer dialer{.ConnectAddr = "localhost:" + srv.port};
  auto client = APIClient(f.device, "edge.test", &dialer, roots);
  ASSERT_TRUE(client) << client.error().Text();
  auto resp = RenewRequest(*client);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status_code, 302);
  resp->body->Close();
  EXPECT_EQ(srv.Presented(), (std::vector<std::vector<crypto::Bytes>>{{}}));
  {
    std::lock_guard lock(srv.mu);
    EXPECT_EQ(srv.user_agents, std::vector<std::string>{"kestrova-client"});
  }

  auto cfg = APITLSConfig(f.device, "edge.test", roots);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->time(), kEdgeNow);
  f.clock.SetWall(kEdgeNow + base::hours(24 * 31));
  EXPECT_EQ(cfg->time(), kEdgeNow + base::hours(24 * 31));
  CloseIdle(*client);
  resp = RenewRequest(*client);
  ASSERT_FALSE(resp);  // the server's certificate has ended on the device's clock
  EXPECT_THAT(resp, testing::IsError(net::ErrHandshake));
}

}  // namespace
}  // namespace kestrova::identity
