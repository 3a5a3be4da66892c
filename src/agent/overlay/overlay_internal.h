// Geometry helpers of the overlay model, exposed for tests.
#pragma once

#include <cstdint>

#include "agent/overlay/overlay.h"

namespace kestrova::overlay::internal {

// Pixel distance between two points on a monitor of the given size.
double Distance(Point p, Point q, MonitorSize m);
// The cell (0..63) of a point: column + 8 × row.
int64_t CellOf(Point p);

}  // namespace kestrova::overlay::internal
