// What the capturer needs of a desktop duplication and of the outputs it duplicates: a small
// facade with a display-server backend (x11dup.cpp) and a scriptable fake (fake.h).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/capture/windows/dxgi/hresult.h"
#include "base/error.h"

namespace kestrova::dxgi {

// What one acquisition found.
struct FrameInfo {
  // Non-zero when the picture changed.
  int64_t LastPresentTime = 0;
  // Non-zero when the pointer's position or visibility changed (then PointerPosition holds).
  int64_t LastMouseUpdateTime = 0;
  struct {
    // Top-left corner of the pointer image relative to the output.
    int x = 0;
    int y = 0;
    bool Visible = false;
  } PointerPosition;
  // Non-zero when a new pointer image can be fetched with getFramePointerShape.
  uint32_t PointerShapeBufferSize = 0;
};

// A rectangle as the duplication reports it (edges, right and bottom exclusive).
struct RECT {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};
struct MoveRect {
  int32_t sourceX = 0, sourceY = 0;
  RECT destination;
};

struct PointerShapeInfo {
  uint32_t Type = 0;
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t Pitch = 0;
  int32_t HotX = 0;
  int32_t HotY = 0;
};

// The duplication's mode.
struct DuplDesc {
  int Width = 0;
  int Height = 0;
  uint32_t RefreshNumerator = 0;
  uint32_t RefreshDenominator = 0;
  // 0 unspecified, 1 identity, 2..4 rotated.
  uint32_t Rotation = 1;
};

// The picture of the acquired frame, readable until the frame is released.
struct MappedFrame {
  const uint8_t* data = nullptr;
  int pitch = 0;
  int width = 0;
  int height = 0;
  // 87 is BGRA with 8 bits a channel (the fourth byte may be undefined and is forced opaque).
  uint32_t format = 87;
};

inline constexpr uint32_t kFormatBGRA8 = 87;

// One open duplication of one output. Dropping the object releases it.
class duplication {
 public:
  virtual ~duplication() = default;
  virtual DuplDesc getDesc() = 0;
  // Waits up to timeout_ms for a new frame; S_OK leaves it acquired until releaseFrame.
  virtual HRESULT acquireNextFrame(uint32_t timeout_ms, FrameInfo& info) = 0;
  // Whether wake ends a wait of acquireNextFrame early. A duplication that cannot be woken is
  // waited on in short slices, so that its caller notices cancellation in time.
  virtual bool wakeable() const { return false; }
  // Ends the acquireNextFrame wait in progress (or the next one) with DXGI_ERROR_WAIT_TIMEOUT.
  // Safe from any thread while the object lives.
  virtual void wake() {}
  virtual HRESULT releaseFrame() = 0;
  // Of the acquired frame: rectangles into buf; required tells how many records there are.
  // DXGI_ERROR_MORE_DATA when buf is too small.
  virtual HRESULT getFrameMoveRects(std::span<MoveRect> buf, uint32_t& required) = 0;
  virtual HRESULT getFrameDirtyRects(std::span<RECT> buf, uint32_t& required) = 0;
  virtual HRESULT getFramePointerShape(std::span<uint8_t> buf, uint32_t& required,
                                       PointerShapeInfo& info) = 0;
  // The acquired picture.
  virtual HRESULT mapFrame(MappedFrame& out) = 0;
};

// One output of the display.
struct OutputInfo {
  std::string AdapterName;
  uint32_t VendorID = 0;
  std::string DeviceName;
  // Desktop coordinates, min ≤ max on each axis.
  int MinX = 0, MinY = 0, MaxX = 0, MaxY = 0;
  bool Attached = false;
  uint32_t Rotation = 1;
};

// Where outputs and duplications come from.
class outputs {
 public:
  virtual ~outputs() = default;
  // Every output, attached or not, in enumeration order.
  virtual base::Result<std::vector<OutputInfo>> ListOutputs() = 0;
  // A duplication of the output. A failure that retrying cannot mend comes back as an error
  // wrapping capture::ErrUnavailable; others as a failed HRESULT.
  virtual std::pair<HRESULT, base::Result<std::unique_ptr<duplication>>> duplicate(
      const OutputInfo& out) = 0;
};

// The display server's outputs (its monitors) with shared-memory duplications.
std::shared_ptr<outputs> X11Outputs();

}  // namespace kestrova::dxgi
