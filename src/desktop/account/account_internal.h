// Rules of the account service that tests reach directly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::account::internal {

// The action of the widening rule that method and path part match, if any.
std::optional<std::string> WideningAction(std::string_view method, std::string_view path);
// Whether the request is sensitive; deviceID exempts deleting this device's own entries.
bool Sensitive(std::string_view method, std::string_view path, std::string_view body,
               std::string_view deviceID);
// Whether a sign-in page URL is accepted; requiredPath empty for a handoff, "/stepup" for a
// step-up. verifyHost, when given, must accept the host name.
bool AcceptVerifyURL(std::string_view url, std::string_view requiredPath,
                     const std::function<bool(std::string_view)>& verifyHost);
// "image/png", "image/jpeg" or empty.
std::string_view AvatarMime(std::string_view bytes);
bool ValidAvatarRef(std::string_view ref);

}  // namespace kestrova::account::internal
