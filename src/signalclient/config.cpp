#include <algorithm>

#include "base/format.h"
#include "kep/id.h"
#include "signalclient/client_internal.h"

namespace kestrova::signalclient::internal {
namespace {

// The same set of certificates (a null pool is the system store and equals only itself).
bool samePool(const std::shared_ptr<const net::CertPool>& a,
              const std::shared_ptr<const net::CertPool>& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  auto ders = [](const net::CertPool& p) {
    std::vector<crypto::Bytes> out;
    for (const auto& c : p.certs()) out.push_back(c.DER());
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };
  return ders(*a) == ders(*b);
}

}  // namespace

base::Result<config> validate(const Config& cfg) {
  if (!cfg.Device) return base::Fail(base::Error::New("signalclient: Config.Device is required"));
  if (!cfg.Roots) return base::Fail(base::Error::New("signalclient: Config.Roots is required"));
  if (!cfg.Pins) return base::Fail(base::Error::New("signalclient: Config.Pins is required"));
  if (!cfg.CRL) return base::Fail(base::Error::New("signalclient: Config.CRL is required"));
  if (!cfg.APIMode && cfg.TLS && cfg.TLS->root_cas && !samePool(cfg.TLS->root_cas, cfg.Roots)) {
    return base::Fail(base::Error::New(
        "signalclient: Config.TLS.RootCAs must be nil or equal to Config.Roots (ADR-0036)"));
  }
  if (cfg.TLS && cfg.TLS->insecure_skip_verify) {
    return base::Fail(
        base::Error::New("signalclient: Config.TLS.InsecureSkipVerify is not allowed"));
  }
  const std::string id = cfg.Device->ID();
  if (!kep::ValidID(id)) {
    return base::Fail(base::Errorf("signalclient: device ID %q: %w", id, kep::ErrInvalidID));
  }
  if (cfg.Device->PublicKey().size() != crypto::kEd25519PublicKeySize) {
    return base::Fail(base::Errorf("signalclient: device public key: %w", kep::ErrInvalidKey));
  }
  auto url = net::ParseURL(cfg.URL);
  if (!url) return base::Fail(base::Errorf("signalclient: URL: %w", url.error()));
  if (url->scheme != "wss" || url->Hostname().empty()) {
    return base::Fail(base::Errorf("signalclient: URL %q: want wss://host/path", cfg.URL));
  }
  config out;
  out.c = cfg;
  out.c.Features = std::vector<kep::Feature>(cfg.Features.begin(), cfg.Features.end());
  out.url = *url;
  out.clock = cfg.Clock ? cfg.Clock : &base::SystemClock();
  out.c.Clock = out.clock;
  out.logger = cfg.Logger ? *cfg.Logger : base::Logger();
  if (out.c.App.name.empty()) out.c.App.name = kDefaultAppName;
  if (out.c.App.version.empty()) out.c.App.version = kDefaultAppVersion;
  if (out.c.App.platform.empty()) out.c.App.platform = kDefaultAppPlatform;
  return out;
}

}  // namespace kestrova::signalclient::internal
