// The service's own configuration: which display is the secure desktop and which account the
// helpers run as. It lives beside the install record, in a file only root may write:
//
//   {"secure_display": ":7", "secure_display_auth": "/run/kestrova/secure.auth",
//    "helper_account": "kestrova-helper"}
//
// secure_display_auth is the authority file holding the secure display's cookie, with which
// the service (root) reaches the display to admit the helper account; the helpers themselves
// need no cookie. Every key is optional; other keys are ignored. Without the file the secure
// display is unset (no helper can start) and the account is kHelperAccount.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/service/install.h"

namespace kestrova::service {

inline constexpr std::string_view kServiceConfigFile = "config.json";
// Longer files are refused.
inline constexpr size_t kMaxServiceConfig = 64 * 1024;

struct serviceSettings {
  std::string secureDisplay;  // ":<display>" or ":<display>.<screen>", decimal; empty: unset
  std::string helperAccount = std::string(kHelperAccount);
  std::string secureDisplayAuth;  // an absolute path; empty: unset
  friend bool operator==(const serviceSettings&, const serviceSettings&) = default;
};

// Parses the file's text. Failures: "service config: %w" around the JSON error,
// "service config: not an object", "service config: secure_display %q is not a display name"
// (only local displays), "service config: helper_account %q is not an account name" (also
// "root" and any name that could be taken for an option), "service config: secure_display_auth
// %q is not an absolute path" (also a path with control characters).
base::Result<serviceSettings> parseServiceSettings(std::string_view text);

// Reads kServiceConfigFile in dir. The file must be a regular file (a final link refused)
// that root owns and only root can write: otherwise "service config %s: %w". A missing file
// gives the defaults.
base::Result<serviceSettings> loadServiceSettings(const std::filesystem::path& dir);

}  // namespace kestrova::service
