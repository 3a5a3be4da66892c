#include "agent/capture/cursor.h"

#include <algorithm>
#include <atomic>

#include "base/format.h"

namespace kestrova::capture {

namespace {
std::atomic<uint64_t> g_shape_id{0};
}  // namespace

uint64_t NextShapeID() { return g_shape_id.fetch_add(1, std::memory_order_relaxed) + 1; }

base::Error CursorShape::Validate() const {
  if (W < 1 || W > kMaxCursorSide || H < 1 || H > kMaxCursorSide) {
    return base::Errorf("capture: cursor shape size %dx%d out of range", W, H);
  }
  const size_t pixels = static_cast<size_t>(W) * static_cast<size_t>(H);
  if (Pix.size() != pixels * 4) {
    return base::Errorf("capture: cursor shape has %d bytes, want %d", Pix.size(), pixels * 4);
  }
  if (!Invert.empty() && Invert.size() != pixels) {
    return base::Errorf("capture: cursor invert mask has %d bytes, want %d", Invert.size(), pixels);
  }
  return base::Error();
}

base::Error Validate(const CursorShape* shape) {
  if (shape == nullptr) return base::Error::New("capture: nil cursor shape");
  return shape->Validate();
}

Rect CursorState::Rect() const {
  if (!Visible || !Shape) return capture::Rect{};
  const int x0 = X - Shape->HotX;
  const int y0 = Y - Shape->HotY;
  return capture::Rect{x0, y0, x0 + Shape->W, y0 + Shape->H};
}

base::Result<CursorShapePtr> ShapeFromBackdrops(int w, int h, int hot_x, int hot_y,
                                                std::span<const uint8_t> on_black,
                                                std::span<const uint8_t> on_white) {
  const bool sides_ok = w >= 1 && w <= kMaxCursorSide && h >= 1 && h <= kMaxCursorSide;
  const size_t pixels = sides_ok ? static_cast<size_t>(w) * static_cast<size_t>(h) : 0;
  if (!sides_ok || on_black.size() != pixels * 4 || on_white.size() != pixels * 4) {
    return base::Fail(base::Errorf("capture: invalid cursor backdrops %dx%d (%d, %d bytes)", w, h,
                                   on_black.size(), on_white.size()));
  }
  auto shape = std::make_shared<CursorShape>();
  shape->ID = NextShapeID();
  shape->W = w;
  shape->H = h;
  shape->HotX = hot_x;
  shape->HotY = hot_y;
  shape->Pix.assign(pixels * 4, 0);
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* black = &on_black[4 * i];
    const uint8_t* white = &on_white[4 * i];
    uint8_t* out = &shape->Pix[4 * i];
    int s = 0;
    for (int c = 0; c < 3; ++c) s += int{white[c]} - int{black[c]};
    const int q = s / 3;
    if (q < -128) {
      // Much darker over white than over black: the pixel inverts what lies beneath.
      if (shape->Invert.empty()) shape->Invert.assign(pixels, 0);
      shape->Invert[i] = 1;
      out[0] = out[1] = out[2] = 0;
      out[3] = 255;
      continue;
    }
    const int a = 255 - std::max(q, 0);
    if (a == 0) continue;
    for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(std::min(255, black[c] * 255 / a));
    out[3] = static_cast<uint8_t>(a);
  }
  return CursorShapePtr(std::move(shape));
}

}  // namespace kestrova::capture
