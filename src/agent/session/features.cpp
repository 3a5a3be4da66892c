#include <algorithm>

#include "agent/session/host.h"
#include "agent/session/session.h"

namespace kestrova::session {

namespace {

bool contains(const std::vector<kep::Feature>& fs, std::string_view f) {
  return std::any_of(fs.begin(), fs.end(), [&](const kep::Feature& x) { return x == f; });
}

// A desktop switch; one that throws counts as off.
bool on(const std::function<bool()>& fn) {
  bool out = false;
  base::IgnoreError(base::CatchPanicVoid([&] { out = fn(); }),
                    "a failing switch leaves its feature out");
  return out;
}

}  // namespace

std::vector<kep::Feature> Host::featuresNow() {
  if (!cfg_.FeaturesFunc) return cfg_.Features;
  std::vector<kep::Feature> live;
  base::IgnoreError(base::CatchPanicVoid([&] { live = cfg_.FeaturesFunc(); }),
                    "a failing live list offers nothing optional");
  std::vector<kep::Feature> out;
  for (auto& f : live) {
    if (contains(cfg_.Features, f.String()) && !contains(out, f.String())) out.push_back(f);
  }
  return out;
}

std::vector<kep::Feature> Host::sessionFeatures() {
  std::vector<kep::Feature> fs = featuresNow();
  const auto& conf = cfg_.Features;
  auto drop = [&](std::string_view name) {
    std::erase_if(fs, [&](const kep::Feature& f) { return f == name; });
  };
  if (contains(conf, "chat.v1") && cfg_.ChatEnabled && !on(cfg_.ChatEnabled)) drop("chat.v1");
  if (contains(conf, "input.sas") && (!cfg_.SASAvailable || !on(cfg_.SASAvailable))) {
    drop("input.sas");
  }
  if (contains(conf, "overlay.v1") && (!cfg_.Overlay || !cfg_.Overlay->Enabled())) {
    drop("overlay.v1");
  }
  return fs;
}

void Host::RefreshFeatures() {
  if (!cfg_.FeaturesFunc) return;
  for (const auto& s : snapshot()) {
    if (auto handler = s->handler()) handler->RefreshFeatures();
  }
}

}  // namespace kestrova::session
