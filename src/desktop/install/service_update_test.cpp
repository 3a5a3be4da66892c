// End to end on loopback: a per-user installation of version 1.0.0 checks a signed manifest on
// an HTTPS server, downloads 1.2.0, replaces itself in place and starts the new copy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/log.h"
#include "desktop/install/elevated.h"
#include "desktop/install/fake.h"
#include "desktop/install/service.h"
#include "kep/labels.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/ed25519ctx.h"
#include "platform/net/http.h"
#include "platform/process/fake.h"
#include "testing/error_matchers.h"
#include "testing/pki.h"
#include "testing/temp_dir.h"
#include "testing/update_signer.h"
#include "update/manifest.h"
#include "update/service.h"
#include "update/signature.h"
#include "update/update_test_util.h"

namespace kestrova::install {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::string readUpdateText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process entry's adapter from the install package's applier to the update service.
class Applier final : public update::Applier {
 public:
  explicit Applier(UpdateApplier a) : a_(std::move(a)) {}
  base::Error Apply(const base::Context& ctx, const std::string& dir) override {
    return a_.Apply(ctx, dir);
  }

 private:
  UpdateApplier a_;
};

// The release server: files by path, served over TLS with a test chain for "dl.test".
struct ReleaseServer {
  testing::TestPki pki;
  std::unique_ptr<net::HttpServer> server;
  std::mutex mu;
  std::map<std::string, std::string> files;
  std::vector<std::string> paths;

  ReleaseServer() {
    auto minted = testing::MintChain("dl.test", {"dl.test"});
    EXPECT_TRUE(minted);
    pki = std::move(*minted);
    net::TlsConfig tls;
    tls.certificates = {
        net::TlsCertificate::FromKey(pki.leaf.key, {pki.leaf.der, pki.intermediate.der})};
    server = std::make_unique<net::HttpServer>(net::ServerOptions{.tls = tls});
  }
  void Serve(const std::string& path, const std::string& body) {
    {
      std::lock_guard lock(mu);
      files[path] = body;
    }
    server->Handle(
        "GET", path,
        [this, path](const base::Context&, const net::ServerRequest&, net::ResponseWriter& w) {
          std::string body;
          {
            std::lock_guard lock(mu);
            paths.push_back(path);
            body = files[path];
          }
          w.Write(body);
        });
  }
  std::shared_ptr<const net::Client> Client() {
    net::TransportOptions opt;
    const std::string addr = server->Addr();
    opt.dial_context = [addr](const base::Context& ctx, std::string_view, std::string_view) {
      return net::Dialer{}.DialContext(ctx, "tcp", addr);
    };
    auto pool = std::make_shared<net::CertPool>();
    pool->AddCert(pki.root.cert);
    opt.tls_config.root_cas = pool;
    return std::make_shared<net::Client>(std::make_shared<net::HttpTransport>(opt),
                                         update::kDownloadTimeout);
  }
};

// Signs manifests as the publisher does. A development build signs with the first update key
// minted into its trust folder and trusts the built-in keys, as the program does; otherwise a
// test key stands in.
struct Publisher {
  std::vector<update::PublicKey> keys;
  std::vector<uint8_t> seed;
  testing::UpdateSigner fallback{3};

  Publisher() {
#ifdef KESTROVA_DEV_TRUST
    auto builtIn = update::TrustedKeys();
    EXPECT_TRUE(builtIn.has_value());
    if (builtIn) keys = *builtIn;
    std::ifstream in(fs::path(KESTROVA_DEV_TRUST_DIR) / "private" / "update-1.key");
    const std::string pem{std::istreambuf_iterator<char>(in), {}};
    auto blocks = crypto::DecodePEMBlocks(pem);
    EXPECT_TRUE(blocks.has_value() && blocks->size() == 1);
    // PKCS#8 of an Ed25519 key ends in its 32-byte seed.
    if (blocks && !blocks->empty() && (*blocks)[0].bytes.size() >= 32) {
      const auto& der = (*blocks)[0].bytes;
      seed.assign(der.end() - 32, der.end());
    }
#else
    keys = {fallback.Public()};
#endif
  }
  std::string SignatureFile(std::string_view manifest) const {
    if (seed.empty()) return fallback.SignatureFile(manifest);
    auto sig = crypto::Ed25519ctxSign(seed, crypto::AsBytes(manifest), kep::kLabelUpdateManifest);
    EXPECT_TRUE(sig.has_value());
    return crypto::EncodeStdBase64(*sig) + "\n";
  }
};

TEST(UpdateEndToEndTest, PerUserInstallUpdatesInPlaceAndHandsOver) {
  testing::TempDir tmp;
  Env env;
  env.LocalAppData = (tmp.path() / "data").string();
  env.UserPrograms = (tmp.path() / "data" / "applications").string();
  env.UserDesktop = (tmp.path() / "Desktop").string();
  env.ProgramFiles = (tmp.path() / "opt").string();
  env.CommonPrograms = (tmp.path() / "common").string();
  fs::create_directories(env.UserPrograms);
  const Layout user = *LayoutFor(ScopeUser, env);

  // Version 1.0.0, downloaded, installs itself for this user.
  const std::string v1 = "#!/bin/sh\necho 1.0.0\n";
  const std::string v2 = "#!/bin/sh\necho 1.2.0\n";
  const fs::path downloaded = tmp.path() / "Downloads" / "kestrova";
  fs::create_directories(downloaded.parent_path());
  std::ofstream(downloaded, std::ios::binary) << v1;
  FakeSystem f;
  auto launcher = std::make_shared<process::FakeLauncher>();
  int quits = 0;
  ServiceConfig setup{.Mode = Mode(ModeApp),
                      .Env = env,
                      .Self = downloaded.string(),
                      .Version = "1.0.0",
                      .Sys = f.sys,
                      .Launcher = launcher,
                      .PID = 111,
                      .Quit = [&] { ++quits; },
                      .Logger = base::Logger()};
  ASSERT_EQ(Service(setup).Install({.scope = "user"}).code, "ok");
  ASSERT_EQ(readUpdateText(user.Exe), v1);
  ASSERT_EQ(quits, 1);

  // The installed copy runs (as pid 222) with the update service.
  ReleaseServer srv;
  const Publisher signer;
  const std::string manifest = update::testutil::ManifestText(
      "1.2.0", v2, "stable", std::string(update::kArch), "2026-01-02T15:04:05Z", "1.0.0");
  srv.Serve("/stable/update.json", manifest);
  srv.Serve("/stable/update.json.sig", signer.SignatureFile(manifest));
  srv.Serve("/1.2.0/kestrova", v2);
  ASSERT_OK(srv.server->Start("127.0.0.1:0"));

  base::FakeClock clock(*update::ParseRFC3339("2026-01-10T08:00:00Z"));
  const fs::path dataDir = fs::path(env.LocalAppData) / "kestrova";
  UpdateApplier applier{.Env = env,
                        .Self = user.Exe,
                        .Keys = signer.keys,
                        .Current = *update::ParseVersion("1.0.0"),
                        .Launcher = launcher,
                        .PID = 222};
  update::Config cfg{.Current = "1.0.0",
                     .Base = "https://dl.test",
                     .Getter = std::make_shared<update::HTTPGetter>(srv.Client()),
                     .Keys = signer.keys,
                     .DataDir = dataDir,
                     .Applier = std::make_shared<Applier>(applier),
                     .Busy = [] { return false; },
                     .Quit = [&] { ++quits; },
                     .Now = &clock};
  auto svc = update::NewService(cfg);
  ASSERT_TRUE(svc->enabled());

  update::Service::State s = svc->Check();
  EXPECT_EQ(s.status, "available");
  EXPECT_EQ(s.available, "1.2.0");
  auto [done, err] = svc->Update();
  ASSERT_OK(err);
  EXPECT_EQ(done.status, "applying");

  EXPECT_EQ(readUpdateText(user.Exe), v2);
  EXPECT_EQ(readUpdateText(user.Exe + ".old"), v1);
  EXPECT_EQ(fs::status(user.Exe).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(fs::exists(user.Exe + ".update"));
  EXPECT_THAT(launcher->Calls(),
              ElementsAre(process::FakeLauncher::Call{user.Exe, {"--wait-pid", "111"}},
                          process::FakeLauncher::Call{user.Exe, {"--wait-pid", "222"}}));
  EXPECT_EQ(quits, 2);
  {
    std::lock_guard lock(srv.mu);
    EXPECT_THAT(srv.paths,
                ElementsAre("/stable/update.json", "/stable/update.json.sig", "/1.2.0/kestrova"));
  }

  // The next start deletes the staged files.
  ASSERT_TRUE(fs::exists(dataDir / "updates" / "1.2.0" / "kestrova"));
  ASSERT_OK(update::RemoveStaged(dataDir));
  EXPECT_FALSE(fs::exists(dataDir / "updates"));
}

}  // namespace
}  // namespace kestrova::install
