#include "kep/rules.h"

namespace kestrova::kep {

base::Error checkRID(std::string_view context, int64_t rid) {
  if (rid < 0 || rid > kMaxRID) {
    return base::Errorf("%s: rid %d outside [0, 2^53-1]: %w", context, rid, ErrBadMessage);
  }
  return {};
}

namespace {

bool validAppText(std::string_view s) { return !s.empty() && s.size() <= 64 && validPrintable(s); }

}  // namespace

base::Error AppInfo::validate(std::string_view context) const {
  if (!validAppText(name)) {
    return base::Errorf("%s: app name %q: %w", context, name, ErrBadMessage);
  }
  if (!validAppText(version)) {
    return base::Errorf("%s: app version %q: %w", context, version, ErrBadMessage);
  }
  if (!validToken(platform)) {
    return base::Errorf("%s: app platform %q: %w", context, platform, ErrBadMessage);
  }
  return {};
}

void AppInfo::append(jsonWriter& w, std::string_view key) const {
  w.key(key);
  w.begin();
  w.str("name", name);
  w.str("version", version);
  w.str("platform", platform);
  w.end();
}

AppInfo decodeAppInfo(fieldDecoder& d, const jsonValue& obj, std::string_view key) {
  AppInfo app;
  const jsonValue* o = d.object(obj, key, true);
  if (o == nullptr) return app;
  app.name = d.str(*o, "name");
  app.version = d.str(*o, "version");
  app.platform = d.str(*o, "platform");
  return app;
}

}  // namespace kestrova::kep
