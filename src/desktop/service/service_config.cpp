#include "desktop/service/service_config.h"

#include "base/format.h"
#include "base/json.h"
#include "platform/filesec/filesec.h"
#include "platform/svcmgr/svcmgr.h"

namespace kestrova::service {
namespace {

bool digits(std::string_view s) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Only local displays: a host part would send the secure desktop over the network.
bool displayName(std::string_view s) {
  if (s.size() < 2 || s[0] != ':') return false;
  s.remove_prefix(1);
  const size_t dot = s.find('.');
  if (dot == std::string_view::npos) return digits(s);
  return digits(s.substr(0, dot)) && digits(s.substr(dot + 1));
}

bool absolutePath(std::string_view s) {
  if (s.empty() || s[0] != '/') return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

base::Result<serviceSettings> parseServiceSettings(std::string_view text) {
  auto doc = base::ParseJSON(text);
  if (!doc) return base::Fail(base::Errorf("service config: %w", doc.error()));
  if (!doc->IsObject()) return base::Fail(base::Error::New("service config: not an object"));
  serviceSettings s;
  if (const auto* v = doc->FindExact("secure_display")) {
    if (v->kind != base::JSONKind::kString || !displayName(v->text)) {
      return base::Fail(base::Errorf("service config: secure_display %q is not a display name",
                                     v->kind == base::JSONKind::kString ? v->text : ""));
    }
    s.secureDisplay = v->text;
  }
  if (const auto* v = doc->FindExact("helper_account")) {
    const std::string name = v->kind == base::JSONKind::kString ? std::string(v->text) : "";
    if (!svcmgr::ValidName(name) || name == "root") {
      return base::Fail(
          base::Errorf("service config: helper_account %q is not an account name", name));
    }
    s.helperAccount = name;
  }
  if (const auto* v = doc->FindExact("secure_display_auth")) {
    const std::string path = v->kind == base::JSONKind::kString ? std::string(v->text) : "";
    if (!absolutePath(path)) {
      return base::Fail(
          base::Errorf("service config: secure_display_auth %q is not an absolute path", path));
    }
    s.secureDisplayAuth = path;
  }
  return s;
}

base::Result<serviceSettings> loadServiceSettings(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / kServiceConfigFile;
  auto contents = filesec::ReadNoFollow(file, kMaxServiceConfig + 1);
  if (!contents) {
    if (base::IsNotExist(contents.error())) return serviceSettings{};
    return base::Fail(base::Errorf("service config %s: %w", file.string(), contents.error()));
  }
  if (!filesec::OnlyRootWrites(contents->info)) {
    return base::Fail(
        base::Errorf("service config %s: %w", file.string(),
                     base::Errorf("%s must be owned and writable only by root", file.string())));
  }
  if (contents->data.size() > kMaxServiceConfig) {
    return base::Fail(base::Errorf("service config %s: %w", file.string(),
                                   base::Errorf("longer than %d bytes", kMaxServiceConfig)));
  }
  return parseServiceSettings(contents->data);
}

}  // namespace kestrova::service
