#include "desktop/app/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "base/log.h"
#include "desktop/app/runtime_internal.h"
#include "identity/keystore/fake.h"
#include "testing/error_matchers.h"
#include "testing/temp_dir.h"

namespace kestrova::app::internal {
namespace {

using ::kestrova::testing::IsError;

struct endpointCase {
  std::string server;
  std::string connect;
  std::string err;  // empty: success with the values below
  std::string host, base, signalURL, signalAddr;
  bool api = false;
};

TEST(EndpointsTest, Table) {
  const std::vector<endpointCase> cases = {
      {"https://edge.example.com:8443", "", "", "edge.example.com", "https://edge.example.com:8443",
       "wss://edge.example.com:8443/v1/signal", "", false},
      {"https://edge.example.com/", "", "", "edge.example.com", "https://edge.example.com",
       "wss://edge.example.com/v1/signal", "", false},
      {"https://api.example.com", "", "", "api.example.com", "https://api.example.com",
       "wss://api.example.com/v1/signal", "", true},
      // The mode test is exact: only a lower-case "edge." prefix is the edge host.
      {"https://Edge.example.com", "", "", "Edge.example.com", "https://Edge.example.com",
       "wss://Edge.example.com/v1/signal", "", true},
      {"https://edgeexample.com", "", "", "edgeexample.com", "https://edgeexample.com",
       "wss://edgeexample.com/v1/signal", "", true},
      {"HTTPS://localhost:8443", "", "", "localhost", "https://localhost:8443",
       "wss://localhost:8443/v1/signal", "127.0.0.1:8443", true},
      {"https://localhost", "", "", "localhost", "https://localhost", "wss://localhost/v1/signal",
       "127.0.0.1:443", true},
      {"https://edge.dev.localhost.:9000", "", "", "edge.dev.localhost.",
       "https://edge.dev.localhost.:9000", "wss://edge.dev.localhost.:9000/v1/signal",
       "127.0.0.1:9000", false},
      {"https://[::1]:9000", "", "", "::1", "https://[::1]:9000", "wss://[::1]:9000/v1/signal", "",
       true},
      {"https://localhost:8443", "10.0.0.7:443", "", "localhost", "https://localhost:8443",
       "wss://localhost:8443/v1/signal", "10.0.0.7:443", true},
      {"https://edge.example.com", "[::1]:7000", "", "edge.example.com", "https://edge.example.com",
       "wss://edge.example.com/v1/signal", "[::1]:7000", false},
      {"http://edge.example.com", "",
       "server \"http://edge.example.com\": want https://host[:port]"},
      {"https://edge.example.com/v1", "",
       "server \"https://edge.example.com/v1\": want https://host[:port]"},
      {"https://u:p@edge.example.com", "",
       "server \"https://u:p@edge.example.com\": want https://host[:port]"},
      {"https://edge.example.com?x=1", "",
       "server \"https://edge.example.com?x=1\": want https://host[:port]"},
      {"https://edge.example.com#top", "",
       "server \"https://edge.example.com#top\": want https://host[:port]"},
      {"https:///", "", "server \"https:///\": want https://host[:port]"},
      {"", "", "server \"\": want https://host[:port]"},
      {"https://edge.example.com", "edge.example.com",
       "connect \"edge.example.com\": want host:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " / " + c.connect);
    auto ep = newEndpoints(c.server, c.connect);
    if (!c.err.empty()) {
      ASSERT_FALSE(ep);
      EXPECT_EQ(ep.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(ep) << ep.error().Text();
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->base, c.base);
    EXPECT_EQ(ep->signalURL, c.signalURL);
    EXPECT_EQ(ep->connect, c.connect);
    EXPECT_EQ(ep->signalAddr, c.signalAddr);
    EXPECT_EQ(ep->api, c.api);
  }
}

TEST(EndpointsTest, UnparsableServerKeepsTheParserCause) {
  auto ep = newEndpoints("https://edge.example.com:80%zz", "");
  ASSERT_FALSE(ep);
  EXPECT_THAT(ep.error().Text(),
              ::testing::StartsWith("server \"https://edge.example.com:80%zz\": "));
  EXPECT_THAT(ep.error().Text(), ::testing::Not(::testing::HasSubstr("want https")));
}

Config validConfig(const std::string& dir) {
  Config cfg;
  cfg.DataDir = dir;
  cfg.Keystore = std::make_shared<keystore::FakeKeyStore>();
  cfg.Server = "https://edge.localhost:1";
  cfg.Roots = std::make_shared<net::CertPool>();
  cfg.Platform = "linux";
  cfg.AppVersion = "1.2.3";
  cfg.Logger = base::Logger();
  return cfg;
}

TEST(ValidateTest, RulesInOrder) {
  struct tc {
    std::function<void(Config&)> change;
    std::string want;
  };
  const std::vector<tc> cases = {
      {[](Config& c) { c = Config(); }, "app: data directory is required"},
      // A relative directory is refused before the key store or the roots are looked at.
      {[](Config& c) {
         c.DataDir = "data/kestrova";
         c.Keystore = nullptr;
       },
       "app: data directory \"data/kestrova\" must be absolute"},
      {[](Config& c) {
         c.Keystore = nullptr;
         c.Roots = nullptr;
       },
       "app: keystore is required"},
      {[](Config& c) {
         c.Roots = nullptr;
         c.Platform.clear();
       },
       "app: trusted roots are required"},
      {[](Config& c) {
         c.Platform.clear();
         c.AppVersion.clear();
       },
       "app: platform is required"},
      {[](Config& c) {
         c.AppVersion.clear();
         c.Server.clear();
       },
       "app: application version is required"},
  };
  for (const auto& c : cases) {
    Config cfg = validConfig("/var/lib/kestrova");
    c.change(cfg);
    base::Error err = validate(cfg);
    EXPECT_EQ(err.Text(), c.want);
    // The same through Open, which opens nothing first.
    auto rt = Runtime::Open(cfg);
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error().Text(), c.want);
  }
  EXPECT_OK(validate(validConfig("/var/lib/kestrova")));
}

TEST(OpenTest, RefusesALostDeviceKeyWhileTheCertificateIsKept) {
  testing::TempDir dir;
  { std::ofstream(dir / "cert.json") << "{}"; }
  Config cfg = validConfig(dir.path().string());
  auto rt = Runtime::Open(cfg);
  ASSERT_FALSE(rt);
  EXPECT_EQ(rt.error().Text(),
            "the device key for " + dir.path().string() +
                " is missing from the keystore, but cert.json exists: the certificate was kept; "
                "use the data directory of the enrollment, or delete cert.json to start over");
  // Nothing was made: the refusal comes before the identity opens.
  std::shared_ptr<keystore::Store> ks = cfg.Keystore;
  EXPECT_THAT(ks->Load("device.key"), IsError(keystore::ErrNotFound));
}

TEST(OpenTest, OpensAFreshIdentityAndStartsOffline) {
  testing::TempDir dir;
  Config cfg = validConfig(dir.path().string());
  auto rt = Runtime::Open(cfg);
  ASSERT_TRUE(rt) << rt.error().Text();
  EXPECT_EQ((*rt)->Status().Code, "offline");
  auto& r = (*rt)->impl();
  EXPECT_FALSE(r.api);
  EXPECT_EQ(r.base, "https://edge.localhost:1");
  EXPECT_EQ(r.signalAddr, "127.0.0.1:1");
  EXPECT_FALSE(r.enrolled.ctx.Done());
  EXPECT_FALSE(r.dev->Enrolled());
  // Every request of the shared client passes the renewal watcher.
  EXPECT_NE(dynamic_cast<renewTracker*>(r.edge->transport().get()), nullptr);
  // The identity made a device key; the check passes on the next start too.
  EXPECT_OK(refuseLostKey(*cfg.Keystore, cfg.DataDir));
  { std::ofstream(dir / "cert.json") << "{}"; }
  EXPECT_OK(refuseLostKey(*cfg.Keystore, cfg.DataDir));
}

TEST(OpenTest, OtherKeyStoreFailuresAreLeftToTheIdentity) {
  testing::TempDir dir;
  { std::ofstream(dir / "cert.json") << "{}"; }
  auto ks = std::make_shared<keystore::FakeKeyStore>();
  ks->FailLoad("device.key", base::Error::New("keystore: disk on fire"));
  EXPECT_OK(refuseLostKey(*ks, dir.path().string()));
  Config cfg = validConfig(dir.path().string());
  cfg.Keystore = ks;
  auto rt = Runtime::Open(cfg);
  ASSERT_FALSE(rt);
  EXPECT_THAT(rt.error().Text(), ::testing::StartsWith("open identity: "));
  EXPECT_THAT(rt.error().Text(), ::testing::HasSubstr("disk on fire"));
}

std::string hex(const std::array<uint8_t, 32>& sum, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    static constexpr char d[] = "0123456789abcdef";
    out += d[sum[i] >> 4];
    out += d[sum[i] & 15];
  }
  return out;
}

std::string sumHex(std::string_view s, size_t n) {
  return hex(crypto::Sha256(crypto::ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size())),
             n);
}

TEST(NamingTest, KeystoreNameTable) {
  const std::string def = "/home/ana/.local/share/Kestrova";
  struct tc {
    std::string dir;
    std::string want;
  };
  const std::vector<tc> cases = {
      {def, "Kestrova"},
      {def + "/", "Kestrova"},
      {"/home/ana//.local/./share/x/../Kestrova", "Kestrova"},
      {"/srv/kestrova", "kestrova-desktop-" + sumHex("/srv/kestrova", 6)},
      {"/srv/kestrova/", "kestrova-desktop-" + sumHex("/srv/kestrova", 6)},
      // Letter case is kept on this system: another case is another folder.
      {"/home/ana/.local/share/kestrova",
       "kestrova-desktop-" + sumHex("/home/ana/.local/share/kestrova", 6)},
      {"/SRV/Kestrova", "kestrova-desktop-" + sumHex("/SRV/Kestrova", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    std::string name = KeystoreName(c.dir, def);
    EXPECT_EQ(name, c.want);
    if (name != "Kestrova") {
      EXPECT_EQ(name.size(), 29u);
      EXPECT_TRUE(keystore::ValidName(name));
    }
  }
  EXPECT_NE(KeystoreName("/srv/kestrova", def), KeystoreName("/srv/Kestrova", def));
}

TEST(NamingTest, InstanceIDTable) {
  EXPECT_EQ(InstanceID("/srv/kestrova"), "com.kestrova.desk-app." + sumHex("/srv/kestrova", 8));
  EXPECT_EQ(InstanceID("/srv/kestrova").size(), 38u);
  const std::vector<std::string> same = {"/srv/kestrova", "/srv/kestrova/", "/srv/./kestrova",
                                         "/srv//kestrova/.", "/srv/x/../kestrova"};
  for (const auto& d : same) EXPECT_EQ(InstanceID(d), InstanceID("/srv/kestrova")) << d;
  // Two folders that differ only in case may run side by side here.
  EXPECT_NE(InstanceID("/srv/Kestrova"), InstanceID("/srv/kestrova"));
}

TEST(NamingTest, WindowsPathsFoldCase) {
  const paths::Style& win = paths::WindowsStyle();
  EXPECT_EQ(pathKey(win, "C:\\Users\\Ana\\AppData\\Local\\Kestrova\\."),
            "c:\\users\\ana\\appdata\\local\\kestrova");
  EXPECT_EQ(instanceID(win, "C:\\Data\\Kestrova\\."), instanceID(win, "c:\\data\\KESTROVA"));
  EXPECT_EQ(keystoreName(win, "C:\\Users\\Ana\\AppData\\Local\\KESTROVA\\",
                         "c:\\users\\ana\\appdata\\local\\Kestrova"),
            "Kestrova");
  EXPECT_EQ(keystoreName(win, "D:\\Kestrova", "C:\\Kestrova"),
            "kestrova-desktop-" + sumHex("d:\\kestrova", 6));
  // The POSIX style keeps case.
  EXPECT_EQ(pathKey(paths::PosixStyle(), "/Srv//Data/."), "/Srv/Data");
  EXPECT_FALSE(sameDir(paths::PosixStyle(), "/srv/data", "/srv/Data"));
}

// ---- Parts of the runtime

TEST(BackoffTest, DoublesToTheCapWithJitter) {
  backoff b;
  b.jitter = [] { return 0.0; };
  std::vector<int64_t> got;
  for (int i = 0; i < 11; ++i)
    got.push_back(std::chrono::duration_cast<base::seconds>(b.next()).count());
  EXPECT_THAT(got, ::testing::ElementsAre(2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300));
  b.reset();
  EXPECT_EQ(b.next(), base::seconds(2));
  double j = -1;
  b.jitter = [&] { return j; };
  b.reset();
  EXPECT_EQ(b.next(), base::milliseconds(1600));
  j = 0.5;
  EXPECT_EQ(b.next(), base::milliseconds(4400));
  for (int i = 0; i < 100; ++i) b.next();  // a long run never overflows
  j = 0.999999;
  EXPECT_LT(b.next(), base::seconds(360));
  EXPECT_GT(b.next(), base::seconds(359));
  for (int i = 0; i < 1000; ++i) {
    double d = defaultJitter();
    ASSERT_GE(d, -1.0);
    ASSERT_LT(d, 1.0);
  }
}

class recordingTransport final : public net::Transport {
 public:
  explicit recordingTransport(std::shared_ptr<tracker> t) : t_(std::move(t)) {}
  base::Result<net::Response> RoundTrip(const base::Context&, const net::Request&) override {
    seen.push_back(t_->current().Code);
    return base::Fail(base::Error::New("no network here"));
  }
  std::vector<std::string> seen;

 private:
  std::shared_ptr<tracker> t_;
};

TEST(RenewTrackerTest, FlagsOnlyTheRenewalPath) {
  auto t = std::make_shared<tracker>(base::Logger());
  auto rec = std::make_shared<recordingTransport>(t);
  renewTracker rt(rec, [t](bool on) { t->setRenewing(on); });
  for (std::string path : {"/v1/pki/renew", "/v1/pki/renew/", "/v1/pki/renewal", "/v1/pki/enroll",
                           "/v1/pki/crl", "/v1/pki/renew"}) {
    net::Request req;
    auto u = net::ParseURL("https://edge.example.com" + path);
    ASSERT_TRUE(u);
    req.url = *u;
    EXPECT_FALSE(rt.RoundTrip(base::Context(), req));
    EXPECT_EQ(t->current().Code, "offline") << path;  // cleared again after an error too
  }
  EXPECT_THAT(rec->seen, ::testing::ElementsAre("cert_renewing", "offline", "offline", "offline",
                                                "offline", "cert_renewing"));
}

TEST(TrackerTest, PrecedenceAndSinkSeesEachChangeOnce) {
  auto logs = std::make_shared<base::MemorySink>();
  tracker t{base::Logger(logs)};
  std::vector<std::string> seen;
  t.setConnected(true);
  t.setSink([&](app::Status s) { seen.push_back(s.Code); });
  t.setConnected(true);
  t.setRenewing(true);
  t.setCertError(true);
  t.setRenewing(false);
  t.setCertError(false);
  t.setConnected(false);
  EXPECT_THAT(seen,
              ::testing::ElementsAre("online", "cert_renewing", "cert_error", "online", "offline"));
  t.setSink([](app::Status) { throw std::runtime_error("boom"); });
  t.setConnected(true);
  EXPECT_EQ(t.current().Code, "online");
  ASSERT_EQ(logs->Lines().size(), 2u);
  EXPECT_THAT(logs->Lines()[0], ::testing::HasSubstr("\"msg\":\"status sink panicked\""));
  EXPECT_THAT(logs->Lines()[1], ::testing::HasSubstr("\"code\":\"online\""));
}

class keyDevice final : public device {
 public:
  std::vector<crypto::Bytes> Chain() const override { return {}; }
  base::Error Enroll(const base::Context&, const net::Client&, std::string_view, std::string_view,
                     std::string_view) override {
    return {};
  }
  bool Enrolled() const override { return false; }
  std::string Fingerprint() const override { return {}; }
  std::string ID() const override { return {}; }
  base::Time NotAfter() const override { return {}; }
  base::Result<std::shared_ptr<identity::PinStore>> Pins() override {
    return base::Fail(base::Error::New("no pins"));
  }
  std::array<uint8_t, 32> PublicKey() const override { return key_.Public(); }
  base::Error RenewLoop(const base::Context&, const net::Client&, std::string_view) override {
    return {};
  }
  base::Error Reset() override { return {}; }
  std::array<uint8_t, 64> Sign(crypto::ByteView msg) const override { return key_.Sign(msg); }
  crypto::Ed25519Key TLSKey() const override { return key_; }

 private:
  crypto::Ed25519Key key_ = crypto::Ed25519Key::Generate();
};

TEST(SignalDeviceTest, SignsWithTheDeviceKeyAndPinErrorsPassThrough) {
  auto dev = std::make_shared<keyDevice>();
  signalDevice sd(dev);
  const std::string msg = "login proof";
  crypto::ByteView m(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  auto sig = sd.Sign(m);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(crypto::Ed25519Verify(sd.PublicKey(), m, *sig));
  devicePins pins(dev, nullptr);
  auto p = pins.Pinned("123456789");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "no pins");
}

}  // namespace
}  // namespace kestrova::app::internal
