// The pointer-image pipeline of the cursor pump, for tests.
#pragma once

#include <cstdint>
#include <vector>

#include "agent/capture/cursor.h"
#include "base/error.h"
#include "kep/control_cursor.h"

namespace kestrova::session::internal {

// A pointer image ready for PNG: straight RGBA, rows top-down, with its hot spot inside.
struct RenderedShape {
  int w = 0;
  int h = 0;
  int hotX = 0;
  int hotY = 0;
  std::vector<uint8_t> rgba;
};

// The 11×17 arrow sent when a shape cannot be encoded; hot spot (0, 0), no invert mask.
const capture::CursorShape& fallbackArrow();

// Inverting pixels become opaque black with a one-pixel white halo where their neighbours are
// transparent; shapes wider or taller than 256 pixels shrink by an integer factor with
// nearest-neighbour sampling. shape must be valid.
RenderedShape renderShape(const capture::CursorShape& shape);

// The "cursor.shape" message of a shape: ErrInvalidCursorShape for an unusable shape, an
// encoding error, or a size error when the PNG passes kCursorPNGLimit.
base::Result<kep::CtlCursorShape> encodeShape(const capture::CursorShape* shape);

// encodeShape, or the arrow's message when that fails.
kep::CtlCursorShape shapeMessage(const capture::CursorShape* shape);

}  // namespace kestrova::session::internal
