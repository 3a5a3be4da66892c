// The registry file's model and its reader and writer, for tests and the fuzz target.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrova::install::internal {

struct RegVal {
  std::string name;
  std::string type;  // "sz", "dword" or "qword"
  std::string sz;
  uint64_t num = 0;
};

struct RegKey {
  std::string name;
  std::vector<RegVal> values;
};

using RegModel = std::vector<RegKey>;

// Fails over ErrBadRegistry for anything this program does not write.
base::Result<RegModel> parseRegistry(std::string_view text);
std::string encodeRegistry(const RegModel& m);

}  // namespace kestrova::install::internal
