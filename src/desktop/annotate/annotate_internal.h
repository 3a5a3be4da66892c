// Pieces of the overlay's drawing exposed for tests.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "desktop/annotate/annotate.h"

namespace kestrova::annotate::internal {

// Where a mark at model units (x, y), 0..65535 per axis, on monitor mon lands in overlay
// pixels, the overlay's top-left corner being at org.
overlaywin::Point MapPoint(const Rect& mon, int64_t x, int64_t y, overlaywin::Point org);

// ErrEmptyDesktop or ErrDesktopTooLarge when the overlay cannot cover a virtual desktop of
// that size.
base::Error CheckDesktop(int64_t w, int64_t h);

}  // namespace kestrova::annotate::internal
