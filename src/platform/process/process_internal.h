// The process layer's parts, for its own sources and tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrova::process::internal {

// The liveness probe for systems without process descriptors: signal 0. A process that exists
// but may not be signalled (another user's) is alive; one that has ended and waits to be reaped
// is not.
bool AliveBySignal(int64_t pid);

// env with, of the entries naming one variable, only the last, in their order.
std::vector<std::string> LastOfEachName(const std::vector<std::string>& env);

}  // namespace kestrova::process::internal
