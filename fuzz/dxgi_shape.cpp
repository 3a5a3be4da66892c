// Pointer images as the display hands them out: a header (type, width, height, pitch, hot spot)
// followed by the image bytes. The conversion must never read outside the buffer, and every
// shape it returns must be consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "agent/capture/windows/dxgi/shape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 24) return 0;
  int32_t h[6];
  std::memcpy(h, data, sizeof h);
  const auto buf = std::span<const uint8_t>(data + 24, size - 24);
  // Keep the sides small enough that a run does not spend its time allocating.
  auto shape = kestrova::dxgi::shapeFromPointer(static_cast<uint32_t>(h[0]) % 8, h[1] % 1100,
                                                h[2] % 2200, h[3], h[4], h[5], buf);
  if (shape && (*shape)->Validate()) std::abort();
  return 0;
}
