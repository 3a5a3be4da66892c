// Pointer images handed out beside the desktop picture, turned into cursor shapes.
#pragma once

#include <cstdint>
#include <span>

#include "agent/capture/cursor.h"
#include "base/error.h"

namespace kestrova::dxgi {

// Pointer image formats.
inline constexpr uint32_t kPointerMonochrome = 1;   // AND mask then XOR mask, 1 bit a pixel
inline constexpr uint32_t kPointerColor = 2;        // BGRA with straight alpha
inline constexpr uint32_t kPointerMaskedColor = 4;  // BGR and a mask byte

// Turns a pointer image of the given type into a CursorShape with a new ID. For monochrome
// images height counts both masks. buffer holds rows of pitch bytes.
base::Result<capture::CursorShapePtr> shapeFromPointer(uint32_t type, int width, int height,
                                                       int pitch, int hot_x, int hot_y,
                                                       std::span<const uint8_t> buffer);

}  // namespace kestrova::dxgi
