// The transparency-log keys compiled into the program.
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "identity/roots/roots.h"

namespace kestrova::roots {

// A new list of the embedded log keys (32-byte Ed25519 public keys), or the loading error. An
// empty list means that no transparency checking is configured.
base::Result<std::vector<LogKey>> TransparencyKeys();

// The log keys of every "*.pub" file of folder (in name order, byte order; folders and other
// files are skipped), each parsed with kep::ParseTLogKeyPEM. No such file gives an empty
// list; the first failure ends the load and nothing of it is returned.
base::Result<std::vector<LogKey>> loadLogKeys(const FileTree& tree, std::string_view folder);

}  // namespace kestrova::roots
