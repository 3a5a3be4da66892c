#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/paths/style.h"

namespace kestrova::service::internal {

// An absolute path equal to its own cleaned form (no "." or ".." element, no doubled or
// trailing separator; under the Windows style backslashes only), without control characters.
// Failure: "service executable %q must be an absolute, clean path".
base::Error checkExePath(std::string_view exe, const paths::Style& style = paths::NativeStyle());

// The unit file for exe.
std::string renderUnit(std::string_view exe);

// exe quoted for a unit's command line: in double quotes, with "\" and "\"" escaped and "%"
// and "$" doubled so that systemd expands nothing.
std::string quoteExec(std::string_view exe);

}  // namespace kestrova::service::internal
