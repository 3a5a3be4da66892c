// The driver's choice of sizes from the monitor list, for tests.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "agent/capture/monitor.h"

namespace kestrova::session::internal {

// The size of the largest monitor by area; a later one replaces the current one only when
// strictly larger. 0 × 0 without monitors.
std::pair<int64_t, int64_t> videoSize(const std::vector<capture::Monitor>& mons);
// The size of the primary monitor, of the first one when none is primary, 0 × 0 without any.
std::pair<int64_t, int64_t> sourceSize(const std::vector<capture::Monitor>& mons);

}  // namespace kestrova::session::internal
