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

std::vector<kep::Feature> Host::featuresNow(bool* live) {
  // A failing live list offers nothing optional.
  std::optional<std::vector<kep::Feature>> listed = std::vector<kep::Feature>{};
  base::IgnoreError(base::CatchPanicVoid([&] { listed = cfg_.Switches->Advertised(); }),
                    "a failing live list offers nothing optional");
  if (live != nullptr) *live = listed.has_value();
  if (!listed) return cfg_.Features;
  std::vector<kep::Feature> out;
  for (auto& f : *listed) {
    if (contains(cfg_.Features, f.String()) && !contains(out, f.String())) out.push_back(f);
  }
  return out;
}

std::vector<kep::Feature> Host::sessionFeatures(bool* live) {
  std::vector<kep::Feature> fs = featuresNow(live);
  const auto& conf = cfg_.Features;
  Switches& sw = *cfg_.Switches;
  auto drop = [&](std::string_view name) {
    std::erase_if(fs, [&](const kep::Feature& f) { return f == name; });
  };
  if (contains(conf, "chat.v1") && !on([&] { return sw.ChatEnabled(); })) drop("chat.v1");
  if (contains(conf, "input.sas") && !on([&] { return sw.SASAvailable(); })) drop("input.sas");
  if (contains(conf, "overlay.v1") && (!cfg_.Parts.Overlay || !cfg_.Parts.Overlay->Enabled())) {
    drop("overlay.v1");
  }
  return fs;
}

void Host::RefreshFeatures() {
  for (const auto& s : snapshot()) {
    if (!s->liveFeatures) continue;
    if (auto handler = s->handler()) handler->RefreshFeatures();
  }
}

}  // namespace kestrova::session
