// Any bytes decode to a consistent RGBA image or fail cleanly, and a decoded image survives
// being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_util.h"
#include "platform/png/png.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto img = kestrova::png::DecodeRGBA(std::span<const uint8_t>(data, size));
  if (!img) return 0;
  FUZZ_CHECK(img->w >= 1 && img->h >= 1 && img->w <= kestrova::png::kMaxSide &&
                 img->h <= kestrova::png::kMaxSide,
             "decoded size out of range");
  FUZZ_CHECK(img->rgba.size() == static_cast<size_t>(img->w) * img->h * 4,
             "pixel buffer does not match the size");
  auto again = kestrova::png::EncodeRGBA(img->w, img->h, img->rgba, 1);
  FUZZ_CHECK(again.has_value(), "a decoded image does not encode");
  auto back = kestrova::png::DecodeRGBA(*again);
  FUZZ_CHECK(back.has_value() && back->rgba == img->rgba, "round trip changed the pixels");
  return 0;
}
