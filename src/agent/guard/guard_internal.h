// Capture exclusion over a system's display-affinity functions, for systems that have them.
#pragma once

#include <cstdint>
#include <utility>

#include "agent/guard/guard.h"

namespace kestrova::guard::internal {

inline constexpr uint32_t kBuildExcludeFromCapture = 19041;
inline constexpr uint32_t kWdaMonitor = 0x01;
inline constexpr uint32_t kWdaExcludeFromCapture = 0x11;

class AffinityAPI {
 public:
  virtual ~AffinityAPI() = default;
  virtual uint32_t build() = 0;
  virtual base::Result<uint32_t> get(Handle hwnd) = 0;
  virtual base::Error set(Handle hwnd, uint32_t affinity) = 0;
};

// Excludes the window from capture where the system can, else limits it to the monitor
// (kAffinityMonitor); fails with "guard: exclude window from capture: %w" naming both
// failures.
std::pair<AffinityResult, base::Error> excludeFromCapture(AffinityAPI& api, Handle hwnd);
// Sets the affinity and succeeds only when it reads back exactly.
base::Error applyAffinity(AffinityAPI& api, Handle hwnd, uint32_t value);

}  // namespace kestrova::guard::internal
