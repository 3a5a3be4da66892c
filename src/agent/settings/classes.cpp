// Change classes: every changed member of a settings change is neutral, strengthening (it
// raises protection) or weakening (it lowers protection).
#include <functional>
#include <string>
#include <unordered_set>

#include "agent/settings/settings.h"
#include "agent/settings/settings_internal.h"
#include "base/format.h"

namespace kestrova::settings {
namespace {

using Classifier = std::function<Class(const Settings&, const Settings&)>;

struct Row {
  std::string_view key;
  // Whether the member differs between the two records.
  std::function<bool(const Settings&, const Settings&)> differs;
  Classifier classify;
};

Classifier Always(Class c) {
  return [c](const Settings&, const Settings&) { return c; };
}

// A switch that protects when on.
template <class Get>
Classifier BoolOn(Get get) {
  return [get](const Settings& o, const Settings& n) {
    return (!get(o) && get(n)) ? Class::kStrengthening : Class::kWeakening;
  };
}

// A switch that protects when off.
template <class Get>
Classifier BoolOff(Get get) {
  return [get](const Settings& o, const Settings& n) {
    return (get(o) && !get(n)) ? Class::kStrengthening : Class::kWeakening;
  };
}

// A limit that protects when low.
template <class Get>
Classifier Raising(Get get) {
  return [get](const Settings& o, const Settings& n) {
    return get(n) > get(o) ? Class::kWeakening : Class::kStrengthening;
  };
}

std::unordered_set<std::string_view> toSet(const std::vector<std::string>& list) {
  return {list.begin(), list.end()};
}

bool hasMissing(const std::vector<std::string>& list,
                const std::unordered_set<std::string_view>& set) {
  for (const auto& e : list) {
    if (!set.contains(e)) return true;
  }
  return false;
}

template <class Get>
Classifier ListGrowth(Get get, bool removal_weakens) {
  return [get, removal_weakens](const Settings& o, const Settings& n) {
    const auto& ol = get(o);
    const auto& nl = get(n);
    const bool added = hasMissing(nl, toSet(ol));
    const bool removed = hasMissing(ol, toSet(nl));
    if ((added && !removal_weakens) || (removed && removal_weakens)) return Class::kWeakening;
    return Class::kStrengthening;
  };
}

#define KS_MEMBER(part, member) \
  [](const Settings& o, const Settings& n) { return o.part.member != n.part.member; }
#define KS_GET(part, member) [](const Settings& s) -> const auto& { return s.part.member; }

const std::vector<Row>& Table() {
  static const std::vector<Row> table = {
      {"general.device_name", KS_MEMBER(general, device_name), Always(Class::kNeutral)},
      {"general.language", KS_MEMBER(general, language), Always(Class::kNeutral)},
      {"general.theme", KS_MEMBER(general, theme), Always(Class::kNeutral)},
      {"general.sound_on_request", KS_MEMBER(general, sound_on_request),
       BoolOn(KS_GET(general, sound_on_request))},
      {"general.hide_ip", KS_MEMBER(general, hide_ip), BoolOn(KS_GET(general, hide_ip))},
      {"general.chat_mute", KS_MEMBER(general, chat_mute), Always(Class::kNeutral)},
      {"general.chat_off", KS_MEMBER(general, chat_off), Always(Class::kNeutral)},
      {"general.annotations_on", KS_MEMBER(general, annotations_on),
       BoolOff(KS_GET(general, annotations_on))},
      {"general.hardware_encoding_off", KS_MEMBER(general, hardware_encoding_off),
       Always(Class::kNeutral)},
      {"security.blocked_ids", KS_MEMBER(security, blocked_ids),
       ListGrowth(KS_GET(security, blocked_ids), true)},
      {"security.known_devices", KS_MEMBER(security, known_devices),
       ListGrowth(KS_GET(security, known_devices), false)},
      {"security.audit_retention_days", KS_MEMBER(security, audit_retention_days),
       [](const Settings& o, const Settings& n) {
         return o.security.audit_retention_days < n.security.audit_retention_days
                    ? Class::kStrengthening
                    : Class::kWeakening;
       }},
      {"security.server_addr", KS_MEMBER(security, server_addr), Always(Class::kWeakening)},
      {"security.update_check", KS_MEMBER(security, update_check),
       BoolOn(KS_GET(security, update_check))},
      {"security.unattended", KS_MEMBER(security, unattended),
       BoolOff(KS_GET(security, unattended))},
      {"security.files_max_size", KS_MEMBER(security, files_max_size),
       Raising(KS_GET(security, files_max_size))},
      {"security.files_per_session", KS_MEMBER(security, files_per_session),
       Raising(KS_GET(security, files_per_session))},
      {"security.files_default_dir", KS_MEMBER(security, files_default_dir),
       Always(Class::kWeakening)},
      {"security.clipboard_allow", KS_MEMBER(security, clipboard_allow),
       BoolOff(KS_GET(security, clipboard_allow))},
      {"security.android_sensitive_pause_known", KS_MEMBER(security, android_sensitive_pause_known),
       BoolOn(KS_GET(security, android_sensitive_pause_known))},
  };
  return table;
}

#undef KS_MEMBER
#undef KS_GET

}  // namespace

std::vector<Change> Diff(const Settings& old_s, const Settings& new_s) {
  // Lists are vectors, so an absent and an empty list are the same value already.
  std::vector<Change> out;
  for (const Row& row : Table()) {
    if (!row.differs(old_s, new_s)) continue;
    Class c = row.classify(old_s, new_s);
    if (c == Class::kNone) c = Class::kWeakening;
    out.push_back(Change{std::string(row.key), c});
  }
  return out;
}

namespace internal {

std::vector<std::string> weakeningFields(const std::vector<Change>& changes) {
  std::vector<std::string> out;
  for (const auto& c : changes) {
    if (c.cls == Class::kWeakening || c.cls == Class::kNone) out.push_back(c.field);
  }
  return out;
}

base::Error lockedError(const std::vector<std::string>& names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += names[i];
  }
  return base::Errorf("%w: %s", ErrWeakeningRefused, joined);
}

}  // namespace internal
}  // namespace kestrova::settings
