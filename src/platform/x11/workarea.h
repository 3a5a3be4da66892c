// Where new windows of the program go and how one asks for attention: the work area of the
// active monitor, and the urgency hint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/x11/display.h"

namespace kestrova::x11 {

// Root-window pixels, max exclusive.
struct AreaRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const AreaRect&) const = default;
};

// The monitor holding active (the active window's centre; nearest monitor when none holds it),
// else the one holding 0,0, cut down to the desktop's work area where the two overlap; nullopt
// when there is no such monitor.
std::optional<AreaRect> ChooseWorkArea(const std::vector<MonitorInfo>& monitors,
                                       std::optional<std::pair<int, int>> active,
                                       std::optional<AreaRect> workarea);

// ChooseWorkArea over the display's monitors, _NET_ACTIVE_WINDOW and _NET_WORKAREA.
base::Result<std::optional<AreaRect>> ActiveWorkArea(const std::string& display = "");

// Sets or clears the window's urgency hint (the window manager flashes its task-bar entry).
base::Error SetUrgency(uint64_t xid, bool urgent, const std::string& display = "");
// Whether the window's urgency hint is set.
base::Result<bool> Urgent(uint64_t xid, const std::string& display = "");

}  // namespace kestrova::x11
