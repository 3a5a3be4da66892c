#include "desktop/host/netpolicy.h"

#include <exception>
#include <string>
#include <vector>

#include "agent/audit/events.h"
#include "base/context.h"
#include "base/format.h"

namespace kestrova::host {
namespace {

constexpr std::string_view kCustom = "custom";

// Weakening: resuming, allowing direct connections again, or any change of the proxy that is
// in use (the mode, or the address of a custom proxy).
std::vector<std::string_view> weakeningNames(const netprefs::Prefs& cur,
                                             const netprefs::Prefs& next) {
  std::vector<std::string_view> names;
  if (cur.paused_incoming && !next.paused_incoming) names.push_back(kSettingPaused);
  if (cur.force_turn && !next.force_turn) names.push_back(kSettingForceTURN);
  if (cur.proxy_mode != next.proxy_mode ||
      (next.proxy_mode == kCustom && cur.proxy_url != next.proxy_url))
    names.push_back(kSettingProxy);
  return names;
}

// An address kept while the mode is not custom is not in use, so changing it is not audited.
std::vector<std::string_view> changedNames(const netprefs::Prefs& before,
                                           const netprefs::Prefs& after) {
  std::vector<std::string_view> names;
  if (before.paused_incoming != after.paused_incoming) names.push_back(kSettingPaused);
  if (before.force_turn != after.force_turn) names.push_back(kSettingForceTURN);
  if (before.proxy_mode != after.proxy_mode ||
      (after.proxy_mode == kCustom && before.proxy_url != after.proxy_url))
    names.push_back(kSettingProxy);
  return names;
}

bool lockedNow(const std::function<bool()>& locked) {
  if (!locked) return false;
  try {
    return locked();
  } catch (...) {
    return true;
  }
}

}  // namespace

void NetworkPolicy::record(const audit::Event& event) const {
  if (Audit == nullptr) return;
  base::Error err;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *Clock, kAuditWriteTimeout);
  try {
    err = Audit->Write(ctx, {}, event);
  } catch (const std::exception& e) {
    err = base::Errorf("audit writer threw: %s", e.what());
  } catch (...) {
    err = base::Error::New("audit writer threw");
  }
  cancel();
  if (err && Log)
    Log->Error("network preferences: audit record", {{"event", event.EventName()}, {"err", err}});
}

std::pair<netprefs::Prefs, base::Error> NetworkPolicy::Apply(const netprefs::Prefs& next,
                                                             std::string_view by) const {
  const netprefs::Prefs cur = Store->Get();
  const auto weakening = weakeningNames(cur, next);
  if (!weakening.empty() && lockedNow(Locked)) {
    std::string list = "[";
    for (size_t i = 0; i < weakening.size(); ++i) {
      if (i > 0) list += ' ';
      list += weakening[i];
    }
    list += ']';
    for (auto name : weakening) {
      audit::SettingsChangeDenied rec;
      rec.Setting = name;
      rec.By = by;
      record(rec);
    }
    return {cur, base::Errorf("%w: %s", ErrNetworkLocked, list)};
  }
  auto [stored, err] = Store->Update(next);
  if (err) return {stored, err};
  for (auto name : changedNames(cur, stored)) {
    audit::SettingsChange rec;
    rec.Setting = name;
    rec.By = by;
    record(rec);
  }
  return {stored, {}};
}

}  // namespace kestrova::host
