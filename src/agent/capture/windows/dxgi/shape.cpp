#include "agent/capture/windows/dxgi/shape.h"

#include <cstring>

#include "base/format.h"

namespace kestrova::dxgi {

namespace {

bool fitsPitch(int64_t pitch, int64_t row_bytes, int64_t rows, int64_t len) {
  if (pitch < row_bytes || len < row_bytes) return false;
  if (rows < 2) return true;
  return (len - row_bytes) / (rows - 1) >= pitch;
}

}  // namespace

base::Result<capture::CursorShapePtr> shapeFromPointer(uint32_t type, int width, int height,
                                                       int pitch, int hot_x, int hot_y,
                                                       std::span<const uint8_t> buffer) {
  const bool mono = type == kPointerMonochrome;
  int h = height;
  if (mono) {
    if (height % 2 != 0) {
      return base::Fail(base::Errorf("dxgi: monochrome pointer with odd height %d", height));
    }
    h = height / 2;
  }
  const int w = width;
  if (w < 1 || w > capture::kMaxCursorSide || h < 1 || h > capture::kMaxCursorSide) {
    return base::Fail(base::Errorf("dxgi: pointer shape size %dx%d out of range", w, h));
  }
  const int64_t row_bytes = mono ? (w + 7) / 8 : 4 * static_cast<int64_t>(w);
  const int64_t rows = mono ? 2 * static_cast<int64_t>(h) : h;
  const int64_t len = static_cast<int64_t>(buffer.size());
  if (!fitsPitch(pitch, row_bytes, rows, len)) {
    return base::Fail(base::Errorf(
        "dxgi: pointer shape buffer %d bytes too small for %dx%d pitch %d", len, w, h, pitch));
  }
  if (type != kPointerMonochrome && type != kPointerColor && type != kPointerMaskedColor) {
    return base::Fail(base::Errorf("dxgi: unknown pointer shape type %d", type));
  }
  auto shape = std::make_shared<capture::CursorShape>();
  shape->ID = capture::NextShapeID();
  shape->W = w;
  shape->H = h;
  shape->HotX = hot_x;
  shape->HotY = hot_y;
  shape->Pix.assign(static_cast<size_t>(w) * h * 4, 0);
  auto invert = [&](int x, int y) {
    if (shape->Invert.empty()) shape->Invert.assign(static_cast<size_t>(w) * h, 0);
    shape->Invert[static_cast<size_t>(y) * w + x] = 1;
  };
  const uint8_t* buf = buffer.data();
  for (int y = 0; y < h; y++) {
    uint8_t* out = shape->Pix.data() + static_cast<size_t>(y) * w * 4;
    if (type == kPointerColor) {
      std::memcpy(out, buf + static_cast<size_t>(y) * pitch, static_cast<size_t>(w) * 4);
      continue;
    }
    for (int x = 0; x < w; x++) {
      uint8_t* o = out + 4 * x;
      if (mono) {
        const int bit = 7 - (x % 8);
        const bool and_bit = (buf[static_cast<size_t>(y) * pitch + x / 8] >> bit) & 1;
        const bool xor_bit = (buf[static_cast<size_t>(h + y) * pitch + x / 8] >> bit) & 1;
        if (!and_bit) {
          const uint8_t v = xor_bit ? 255 : 0;
          o[0] = o[1] = o[2] = v;
          o[3] = 255;
        } else if (xor_bit) {
          o[3] = 255;
          invert(x, y);
        }
      } else {
        const uint8_t* in = buf + static_cast<size_t>(y) * pitch + 4 * static_cast<size_t>(x);
        if (in[3] == 0) {
          o[0] = in[0];
          o[1] = in[1];
          o[2] = in[2];
          o[3] = 255;
        } else if (in[0] != 0 || in[1] != 0 || in[2] != 0) {
          o[3] = 255;
          invert(x, y);
        }
      }
    }
  }
  if (auto err = shape->Validate()) return base::Fail(err);
  return capture::CursorShapePtr(std::move(shape));
}

}  // namespace kestrova::dxgi
