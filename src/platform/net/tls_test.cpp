#include "platform/net/tls.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "testing/error_matchers.h"
#include "testing/pki.h"

namespace kestrova::net {
namespace {

using base::Context;
using testing::MintedCert;
using testing::MustMint;

std::shared_ptr<CertPool> PoolOf(const MintedCert& cert) {
  auto pool = std::make_shared<CertPool>();
  pool->AddCert(cert.cert);
  return pool;
}

TlsCertificate CertOf(const MintedCert& leaf, const std::vector<const MintedCert*>& rest = {}) {
  std::vector<crypto::Bytes> chain = {leaf.der};
  for (const auto* c : rest) chain.push_back(c->der);
  return TlsCertificate::FromKey(leaf.key, chain);
}

struct Pki {
  MintedCert server_root = MustMint({.common_name = "Server Root", .is_ca = true}, nullptr);
  MintedCert server_ca = MustMint({.common_name = "Server CA", .is_ca = true}, &server_root);
  MintedCert server_leaf = MustMint({.common_name = "server.test",
                                     .dns_names = {"server.test"},
                                     .ext_key_usages = {"serverAuth"}},
                                    &server_ca);
  MintedCert client_root = MustMint({.common_name = "Client Root", .is_ca = true}, nullptr);
  MintedCert client_leaf =
      MustMint({.common_name = "device", .ext_key_usages = {"clientAuth"}}, &client_root);
};

struct ServerResult {
  base::Result<std::unique_ptr<TlsConn>> conn = base::Fail(base::Error::New("not run"));
};

// Runs one server handshake on a thread; the client side runs on the test thread.
class Harness {
 public:
  explicit Harness(TlsConfig server_cfg, std::string host = "127.0.0.1") {
    auto l = Listen("tcp", JoinHostPort(host, "0"));
    EXPECT_TRUE(l);
    listener_ = std::move(*l);
    server_ = std::async(std::launch::async, [this, cfg = std::move(server_cfg)] {
      ServerResult r;
      auto c = listener_->Accept();
      if (!c) {
        r.conn = base::Fail(c.error());
        return r;
      }
      r.conn = TlsServer(Context::Background(), std::move(*c), cfg);
      return r;
    });
  }
  ~Harness() {
    base::IgnoreError(listener_->Close(), "the harness is going away");
    if (server_.valid()) server_.wait();
  }

  base::Result<std::unique_ptr<TlsConn>> Client(const TlsConfig& cfg,
                                                const Context& ctx = Context::Background()) {
    auto c = Dial(ctx, "tcp", listener_->Addr());
    if (!c) return base::Fail(c.error());
    return TlsClient(ctx, std::move(*c), cfg);
  }
  ServerResult Server() { return server_.get(); }

 private:
  ListenerPtr listener_;
  std::future<ServerResult> server_;
};

TlsConfig ServerConfig(const Pki& pki) {
  TlsConfig cfg;
  cfg.min_version = kVersionTLS13;
  cfg.certificates = {CertOf(pki.server_leaf, {&pki.server_ca})};
  cfg.client_auth = ClientAuth::kRequireAndVerifyClientCert;
  cfg.client_cas = PoolOf(pki.client_root);
  return cfg;
}

TlsConfig ClientConfig(const Pki& pki) {
  TlsConfig cfg;
  cfg.min_version = kVersionTLS13;
  cfg.max_version = kVersionTLS13;
  cfg.server_name = "server.test";
  cfg.root_cas = PoolOf(pki.server_root);
  return cfg;
}

void MutualTls(const std::string& host) {
  Pki pki;
  Harness h(ServerConfig(pki), host);
  TlsConfig cfg = ClientConfig(pki);
  std::vector<CertificateRequestInfo> seen;
  TlsCertificate mine = CertOf(pki.client_leaf);
  cfg.get_client_certificate =
      [&](const CertificateRequestInfo& info) -> base::Result<TlsCertificate> {
    seen.push_back(info);
    if (auto err = info.SupportsCertificate(mine)) return TlsCertificate{};
    return mine;
  };
  auto client = h.Client(cfg);
  ASSERT_OK(client);
  auto server = h.Server();
  ASSERT_OK(server.conn);

  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(
      std::find(seen[0].signature_schemes.begin(), seen[0].signature_schemes.end(), kSchemeEd25519),
      seen[0].signature_schemes.end());
  ASSERT_EQ(seen[0].acceptable_cas.size(), 1u);
  // The authority named is the client root, so only its certificates are acceptable.
  EXPECT_FALSE(seen[0].SupportsCertificate(mine));
  EXPECT_THAT(seen[0].SupportsCertificate(CertOf(pki.server_leaf, {&pki.server_ca})),
              testing::IsError(ErrCertNotSupported));

  ConnectionState cs = (*client)->State();
  ConnectionState ss = (*server.conn)->State();
  EXPECT_EQ(cs.version, kVersionTLS13);
  EXPECT_EQ(ss.version, kVersionTLS13);
  EXPECT_EQ(ss.server_name, "server.test");
  ASSERT_EQ(cs.peer_certificates.size(), 2u);
  EXPECT_EQ(cs.peer_certificates[0], pki.server_leaf.der);
  EXPECT_EQ(cs.peer_certificates[1], pki.server_ca.der);
  ASSERT_EQ(ss.peer_certificates.size(), 1u);
  EXPECT_EQ(ss.peer_certificates[0], pki.client_leaf.der);

  // Both sides derive the same exporter value; the context changes it.
  auto ce = cs.ExportKeyingMaterial("EXPORTER-kestrova-test", std::nullopt, 32);
  auto se = ss.ExportKeyingMaterial("EXPORTER-kestrova-test", std::nullopt, 32);
  ASSERT_TRUE(ce && se);
  EXPECT_EQ(*ce, *se);
  EXPECT_EQ(ce->size(), 32u);
  uint8_t ctxbytes[] = {1, 2, 3};
  auto cx = cs.ExportKeyingMaterial("EXPORTER-kestrova-test", crypto::ByteView(ctxbytes), 32);
  ASSERT_TRUE(cx);
  EXPECT_NE(*cx, *ce);

  // Application data both ways.
  ASSERT_FALSE((*client)->WriteString("ping"));
  uint8_t buf[4];
  ASSERT_FALSE(ReadFull(**server.conn, buf));
  EXPECT_EQ(std::string(buf, buf + 4), "ping");
  ASSERT_FALSE((*server.conn)->WriteString("pong"));
  ASSERT_FALSE(ReadFull(**client, buf));
  EXPECT_EQ(std::string(buf, buf + 4), "pong");
  // A clean close reads as end of stream on the other side.
  EXPECT_OK((*client)->Close());
  auto n = (*server.conn)->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error(), testing::IsError(ErrEOF)) << n.error().Text();
}

TEST(TlsTest, MutualTls13Ed25519ClientPicksCertificateIPv4) { MutualTls("127.0.0.1"); }

TEST(TlsTest, MutualTls13Ed25519ClientPicksCertificateIPv6) {
  if (!HasIPv6Loopback()) GTEST_SKIP() << "no ::1 on this machine";
  MutualTls("::1");
}

TEST(TlsTest, ClientOffersNoCertificate) {
  Pki pki;
  struct Case {
    ClientAuth auth;
    bool server_ok;
  } cases[] = {{ClientAuth::kVerifyClientCertIfGiven, true},
               {ClientAuth::kRequireAndVerifyClientCert, false}};
  for (const auto& c : cases) {
    TlsConfig scfg = ServerConfig(pki);
    scfg.client_auth = c.auth;
    Harness h(scfg);
    TlsConfig cfg = ClientConfig(pki);
    cfg.get_client_certificate = [](const CertificateRequestInfo&) -> base::Result<TlsCertificate> {
      return TlsCertificate{};
    };
    auto client = h.Client(cfg);
    auto server = h.Server();
    EXPECT_EQ(server.conn.has_value(), c.server_ok);
    if (server.conn) {
      EXPECT_TRUE((*server.conn)->State().peer_certificates.empty());
    } else if (client) {
      // TLS 1.3: the client learns of the refusal on its first read.
      uint8_t buf[1];
      EXPECT_FALSE((*client)->Read(buf));
    }
  }
}

TEST(TlsTest, ClientCertificateCallbackErrorFailsTheHandshake) {
  Pki pki;
  Harness h(ServerConfig(pki));
  const base::Error no_cert = base::Error::New("signalclient: device has no certificate");
  TlsConfig cfg = ClientConfig(pki);
  cfg.get_client_certificate = [&](const CertificateRequestInfo&) -> base::Result<TlsCertificate> {
    return base::Fail(no_cert);
  };
  auto client = h.Client(cfg);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error() == no_cert) << client.error().Text();
  EXPECT_FALSE(h.Server().conn);
}

TEST(TlsTest, Tls12OnlyServerRefusedByTls13Client) {
  Pki pki;
  TlsConfig scfg = ServerConfig(pki);
  scfg.min_version = kVersionTLS12;
  scfg.max_version = kVersionTLS12;
  scfg.client_auth = ClientAuth::kNoClientCert;
  Harness h(scfg);
  auto client = h.Client(ClientConfig(pki));
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error(), testing::IsError(ErrHandshake)) << client.error().Text();
  EXPECT_FALSE(h.Server().conn);
}

TEST(TlsTest, VerificationTimeComesFromTheInjectedClock) {
  // Valid only in 2020; the fake clock sits inside that window.
  base::Time nb = base::FromUnixSeconds(1577836800);  // 2020-01-01
  base::Time na = nb + base::hours(48);
  MintedCert root =
      MustMint({.common_name = "Root", .not_before = nb, .not_after = na, .is_ca = true}, nullptr);
  MintedCert leaf = MustMint(
      {.common_name = "old.test", .dns_names = {"old.test"}, .not_before = nb, .not_after = na},
      &root);
  base::FakeClock clock(nb + base::hours(12));
  for (bool fake : {true, false}) {
    SCOPED_TRACE(fake ? "fake clock" : "system clock");
    TlsConfig scfg;
    scfg.certificates = {CertOf(leaf)};
    Harness h(scfg);
    TlsConfig cfg;
    cfg.min_version = kVersionTLS13;
    cfg.server_name = "old.test";
    cfg.root_cas = PoolOf(root);
    if (fake) cfg.time = [&] { return clock.Now(); };
    auto client = h.Client(cfg);
    if (fake) {
      EXPECT_OK(client);
      EXPECT_TRUE(h.Server().conn);
    } else {
      ASSERT_FALSE(client);
      EXPECT_NE(client.error().Text().find("expired"), std::string::npos) << client.error().Text();
    }
  }
}

TEST(TlsTest, WrongNameOrUnknownRootFails) {
  Pki pki;
  MintedCert other_root = MustMint({.common_name = "Other", .is_ca = true}, nullptr);
  struct Case {
    std::string name;
    bool other_pool;
  } cases[] = {{"other.test", false}, {"server.test", true}};
  for (const auto& c : cases) {
    TlsConfig scfg = ServerConfig(pki);
    scfg.client_auth = ClientAuth::kNoClientCert;
    Harness h(scfg);
    TlsConfig cfg = ClientConfig(pki);
    cfg.server_name = c.name;
    if (c.other_pool) cfg.root_cas = PoolOf(other_root);
    auto client = h.Client(cfg);
    ASSERT_FALSE(client) << c.name;
    EXPECT_THAT(client.error(), testing::IsError(ErrHandshake));
    EXPECT_NE(client.error().Text().find("certificate verify failed"), std::string::npos)
        << client.error().Text();
  }
}

TEST(TlsTest, PostHandshakeHookFailureClosesWithItsError) {
  Pki pki;
  TlsConfig scfg = ServerConfig(pki);
  scfg.client_auth = ClientAuth::kNoClientCert;
  Harness h(scfg);
  const base::Error hook_err = base::Error::New("edge certificate: profile mismatch");
  TlsConfig cfg = ClientConfig(pki);
  uint16_t seen_version = 0;
  size_t seen_chain = 0;
  cfg.verify_connection = [&](const ConnectionState& st) {
    seen_version = st.version;
    seen_chain = st.peer_certificates.size();
    return hook_err;
  };
  auto client = h.Client(cfg);
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error() == hook_err);
  EXPECT_EQ(seen_version, kVersionTLS13);
  EXPECT_EQ(seen_chain, 2u);
  // The server saw the handshake finish, then the connection end.
  auto server = h.Server();
  ASSERT_TRUE(server.conn);
  uint8_t buf[1];
  EXPECT_FALSE((*server.conn)->Read(buf));
}

TEST(TlsTest, EcdsaAndAlpn) {
  MintedCert root = MustMint(
      {.key = testing::KeyType::kEcdsaP256, .common_name = "EC Root", .is_ca = true}, nullptr);
  MintedCert leaf = MustMint({.key = testing::KeyType::kEcdsaP256,
                              .common_name = "ec.test",
                              .ip_addresses = {"127.0.0.1"}},
                             &root);
  TlsConfig scfg;
  scfg.certificates = {CertOf(leaf)};
  scfg.next_protos = {"http/1.1"};
  Harness h(scfg);
  TlsConfig cfg;
  cfg.server_name = "127.0.0.1";
  cfg.root_cas = PoolOf(root);
  cfg.next_protos = {"http/1.1"};
  auto client = h.Client(cfg);
  ASSERT_OK(client);
  EXPECT_EQ((*client)->State().negotiated_protocol, "http/1.1");
  EXPECT_EQ((*client)->State().version, kVersionTLS13);
}

TEST(TlsTest, ContextCancelDuringHandshake) {
  // A peer that accepts but never speaks TLS: the handshake returns when ctx ends.
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  auto c = Dial(ctx, "tcp", (*l)->Addr());
  ASSERT_TRUE(c);
  auto accepted = (*l)->Accept();
  ASSERT_TRUE(accepted);
  Pki pki;
  auto result = std::async(std::launch::async, [&, ctx = ctx] {
    return TlsClient(ctx, std::move(*c), ClientConfig(pki));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel();
  auto r = result.get();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error(), testing::IsError(base::Canceled));
}

}  // namespace
}  // namespace kestrova::net
