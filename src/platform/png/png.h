// PNG images of straight (non-premultiplied) RGBA pixels: writing small images such as
// pointer shapes, and reading them back.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace kestrova::png {

// An image of w×h pixels, rows top-down, 4 bytes a pixel: red, green, blue, alpha.
struct Image {
  int w = 0;
  int h = 0;
  std::vector<uint8_t> rgba;
};

// The largest side either function accepts, in pixels.
inline constexpr int kMaxSide = 1024;

// Encodes w×h RGBA pixels (exactly w·h·4 bytes) as an 8-bit RGBA PNG, compressed at the
// given zlib level (0..9; 1 is the fastest). Fails on a bad size, a pixel buffer of another
// length, a level outside 0..9 or a failure of the library.
base::Result<std::vector<uint8_t>> EncodeRGBA(int w, int h, std::span<const uint8_t> rgba,
                                              int level);

// Decodes any PNG of at most kMaxSide pixels a side into 8-bit RGBA (palettes, grey, 16-bit
// channels and transparency chunks are expanded). Fails on anything that is not a whole,
// valid PNG.
base::Result<Image> DecodeRGBA(std::span<const uint8_t> data);

}  // namespace kestrova::png
