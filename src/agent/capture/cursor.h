// Cursor images and observations, shared by the capturers, the compositor and the session
// core that forwards them to viewers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "agent/capture/rect.h"
#include "base/error.h"

namespace kestrova::capture {

// The largest cursor side accepted, in pixels.
inline constexpr int kMaxCursorSide = 1024;

// CursorShape is one cursor image. Shapes are immutable once built and shared by reference
// (CursorShapePtr) between the capturer, its frames and the sink's receiver.
struct CursorShape {
  // From NextShapeID: two shapes are the same image exactly when their IDs are equal.
  uint64_t ID = 0;
  int W = 0;
  int H = 0;
  // The hot spot, in pixels from the image's top-left corner.
  int HotX = 0;
  int HotY = 0;
  // W·H·4 bytes, rows top-down, blue, green, red, alpha per pixel, not premultiplied.
  std::vector<uint8_t> Pix;
  // W·H bytes, non-zero where the pixel inverts the screen beneath it; empty when no pixel
  // inverts.
  std::vector<uint8_t> Invert;

  // Null when the shape is consistent, else the first failed check (size, pixels, mask).
  base::Error Validate() const;
};

using CursorShapePtr = std::shared_ptr<const CursorShape>;

// Validate of a possibly missing shape: a null shape is an error of its own.
base::Error Validate(const CursorShape* shape);

// CursorState is one observation of the pointer.
struct CursorState {
  bool Visible = false;
  // The hot spot's position in virtual-desktop pixels.
  int X = 0;
  int Y = 0;
  CursorShapePtr Shape;

  // The cursor image's box in virtual-desktop pixels; empty when hidden or without shape.
  capture::Rect Rect() const;
};

// CursorSink receives cursor changes with the captured monitor's rectangle in virtual-desktop
// pixels. It is called synchronously from the capturer and must not call back into it.
using CursorSink = std::function<void(const CursorState& state, const capture::Rect& mon)>;

struct Point {
  int x = 0;
  int y = 0;
};

// What a pointer poll returns: the position, whether the pointer is shown, and whether the
// reading worked at all.
struct PointerReading {
  Point pt;
  bool visible = false;
  bool ok = false;
};

using PointerFunc = std::function<PointerReading()>;

// NextShapeID returns a new cursor-shape ID, unique across every capturer of the process;
// the first is 1.
uint64_t NextShapeID();

// ShapeFromBackdrops recovers a cursor image from the cursor drawn over an all-black and over
// an all-white top-down 32-bit picture of w×h pixels: transparency from how much the pixel
// follows the backdrop, colour from the black drawing, and inverting pixels from those much
// darker over white than over black.
base::Result<CursorShapePtr> ShapeFromBackdrops(int w, int h, int hot_x, int hot_y,
                                                std::span<const uint8_t> on_black,
                                                std::span<const uint8_t> on_white);

}  // namespace kestrova::capture
