// The world of the enrolment and renewal tests: a device on a fake clock that trusts a fake PKI
// serving on loopback, and the API client to reach it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "identity/apiclient.h"
#include "identity/device.h"
#include "identity/enroll_internal.h"
#include "identity/files.h"
#include "identity/keystore/keystore.h"
#include "kep/b64u.h"
#include "platform/sealer/fake.h"
#include "testing/fakepki.h"
#include "testing/temp_dir.h"

namespace kestrova::identity::testworld {

namespace fs = std::filesystem;
using testing::FakePki;
using testing::IssueOptions;

inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kVersion = "1.4.2";
inline constexpr base::Duration kDay = base::hours(24);

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The API client runs on the real clock, so that its time-outs never count among the fake clock's
// timers.
struct PkiWorld {
  base::FakeClock clock;
  testing::TempDir tmp;
  std::unique_ptr<FakePki> pki;
  std::shared_ptr<Device> dev;
  std::optional<net::Client> client;
  std::string url;

  // Fails the current test (check HasFatalFailure) when anything cannot be set up.
  void Setup() {
    auto fake = FakePki::New({.clock = &clock});
    ASSERT_TRUE(fake) << fake.error().Text();
    pki = std::move(*fake);
    ASSERT_FALSE(pki->Start());
    url = pki->URL();
    auto store =
        keystore::NewSealed((tmp.path() / "ks").string(), std::make_shared<sealer::FakeSealer>());
    ASSERT_TRUE(store) << store.error().Text();
    auto d = Device::openWith((tmp.path() / "id").string(), *store, clock, *pki->Roots());
    ASSERT_TRUE(d) << d.error().Text();
    dev = std::move(*d);
    auto c = apiClient("127.0.0.1", nullptr, pki->Roots(), base::SystemClock());
    ASSERT_TRUE(c) << c.error().Text();
    client.emplace(std::move(*c));
  }

  crypto::Bytes Pub() const {
    auto p = dev->PublicKey();
    return {p.begin(), p.end()};
  }

  // Makes the device hold a certificate for id without a request: the key is bound at the fake
  // and an answer issued for it is accepted.
  void EnrolDirect(const std::string& id, const IssueOptions& issue = {}, bool ephemeral = false,
                   int64_t renewAfterMs = 0) {
    pki->Bind(Pub(), id, ephemeral);
    auto chain = pki->Issue(Pub(), id, issue);
    ASSERT_TRUE(chain) << chain.error().Text();
    certResponse resp{.id = id, .renewAfter = renewAfterMs, .ephemeral = ephemeral};
    for (const auto& der : *chain) resp.chain.push_back(kep::EncodeB64u(der));
    base::Error err = accept(*dev, resp, Pub(), std::nullopt);
    ASSERT_FALSE(err) << err.Text();
  }

  base::Error Enroll() {
    return identity::Enroll(*dev, base::Context(), &*client, url, kPlatform, kVersion);
  }

  certFile StoredCert() const {
    auto f = decodeCertFile(ReadText(tmp.path() / "id" / std::string(kCertFile)));
    EXPECT_TRUE(f) << f.error().Text();
    return f ? *f : certFile{};
  }
};

}  // namespace kestrova::identity::testworld
