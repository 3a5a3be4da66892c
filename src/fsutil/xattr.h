// Extended attributes of a file itself (a final symbolic link is never followed). Failures
// carry the system's error (ENOTSUP where the file system keeps no such attributes).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrova::fsutil {

base::Error SetXattr(const std::filesystem::path& path, std::string_view name,
                     std::string_view value);
base::Result<std::string> GetXattr(const std::filesystem::path& path, std::string_view name);
// Whether err says that the file system does not support extended attributes.
bool IsXattrUnsupported(const base::Error& err);

}  // namespace kestrova::fsutil
