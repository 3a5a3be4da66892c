#include <gtest/gtest.h>

#include "base/format.h"
#include "signalclient/client_test_util.h"

namespace kestrova::signalclient::internal {
namespace {

using testutil::ServiceFixture;

class Validate : public ServiceFixture {};

TEST_F(Validate, ChecksRunInOrder) {
  Config empty;
  auto r = validate(empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "signalclient: Config.Device is required");

  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want;
  } cases[] = {
      {"roots", [](Config& c) { c.Roots = nullptr; }, "signalclient: Config.Roots is required"},
      {"pins", [](Config& c) { c.Pins = nullptr; }, "signalclient: Config.Pins is required"},
      {"crl", [](Config& c) { c.CRL = nullptr; }, "signalclient: Config.CRL is required"},
      {"tls roots",
       [](Config& c) {
         c.TLS = net::TlsConfig{};
         c.TLS->root_cas = std::make_shared<net::CertPool>();
         c.TLS->insecure_skip_verify = true;
       },
       "signalclient: Config.TLS.RootCAs must be nil or equal to Config.Roots (ADR-0036)"},
      {"insecure",
       [](Config& c) {
         c.TLS = net::TlsConfig{};
         c.TLS->insecure_skip_verify = true;
       },
       "signalclient: Config.TLS.InsecureSkipVerify is not allowed"},
      {"url", [](Config& c) { c.URL = "wss://[::1"; }, ""},
      {"scheme", [](Config& c) { c.URL = "https://edge.test/v1/signal"; },
       "signalclient: URL \"https://edge.test/v1/signal\": want wss://host/path"},
      {"no host", [](Config& c) { c.URL = "wss:///v1/signal"; },
       "signalclient: URL \"wss:///v1/signal\": want wss://host/path"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = cfg;
    tc.change(c);
    auto got = validate(c);
    ASSERT_FALSE(got);
    if (tc.want.empty()) {
      EXPECT_TRUE(got.error().Text().starts_with("signalclient: URL: ")) << got.error().Text();
    } else {
      EXPECT_EQ(got.error().Text(), tc.want);
    }
  }
}

TEST_F(Validate, DeviceIdentityIsChecked) {
  auto bad = std::make_shared<testutil::TestDevice>("123456789");
  if (kep::ValidID("123456789")) GTEST_SKIP();
  cfg.Device = bad;
  auto got = validate(cfg);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "signalclient: device ID \"123456789\": kep: invalid device ID");
  EXPECT_TRUE(base::Is(got.error(), kep::ErrInvalidID));
}

TEST_F(Validate, DefaultsAndCopies) {
  cfg.URL = "WSS://edge.test";  // no path passes; the scheme compares without case
  cfg.App = {"viewer", "", ""};
  cfg.Features = {kep::Feature("session.request")};
  cfg.Logger.reset();
  cfg.Clock = nullptr;
  auto got = validate(cfg);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->c.App.name, "viewer");
  EXPECT_EQ(got->c.App.version, "0.0.0");
  EXPECT_EQ(got->c.App.platform, "linux");
  EXPECT_EQ(got->clock, &base::SystemClock());
  cfg.Features.push_back(kep::Feature("late"));
  EXPECT_EQ(got->c.Features.size(), 1u);

  // API mode skips the roots rule; the same certificates in another pool are equal.
  cfg.TLS = net::TlsConfig{};
  cfg.TLS->root_cas = std::make_shared<net::CertPool>();
  cfg.APIMode = true;
  EXPECT_TRUE(validate(cfg));
  cfg.APIMode = false;
  auto same = std::make_shared<net::CertPool>();
  ASSERT_FALSE(same->AddCertDER(svc().Pki().Root().der));
  cfg.TLS->root_cas = same;
  EXPECT_TRUE(validate(cfg));
}

TEST(ErrorTypes, Texts) {
  EXPECT_EQ(NewServerError({kep::CodeUnauthorized, "x", true}).Text(),
            "signalclient: server error unauthorized (fatal true): x");
  EXPECT_EQ(NewEndedError({kep::EndUser, true}).Text(),
            "signalclient: session ended by the partner: user");
  EXPECT_EQ(NewEndedError({kep::EndUser, false}).Text(),
            "signalclient: session ended locally: user");
  EXPECT_EQ(NewRejectedError({kep::RejectDenied}).Text(), "signalclient: session rejected: denied");
  EXPECT_EQ(NewCanceledError({kep::CancelUser}).Text(),
            "signalclient: session canceled by the viewer: user");
  auto offline = NewRelayFailError({kep::CodeOffline, {}, {}});
  EXPECT_EQ(offline.Text(), "signalclient: relay failed: offline");
  EXPECT_TRUE(base::Is(base::Errorf("send: %w", offline), ErrPartnerOffline));
  EXPECT_NE(base::As<RelayFailError>(base::Errorf("send: %w", offline)), nullptr);
  EXPECT_FALSE(base::Is(NewRelayFailError({kep::CodeRateLimited, {}, {}}), ErrPartnerOffline));
}

}  // namespace
}  // namespace kestrova::signalclient::internal
