// The file writing shared by the Desktop Entry writers of this package.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace kestrova::setup::internal {

// Replaces path with data atomically: a temporary file beside it (path + ".tmp", never
// following a link) is written, given mode, flushed and renamed over path. A failure leaves
// neither a temporary file nor a partial path.
base::Error WriteEntryFile(const std::filesystem::path& path, std::string_view data, int mode);

}  // namespace kestrova::setup::internal
