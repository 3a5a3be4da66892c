// Encoded test video for tests that drive the stack from above the platform layer, where the
// encoder's own interfaces are not reachable.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"

namespace kestrova::webrtc {

// n access units (Annex B, Constrained Baseline, 320x240, the first an IDR picture with its
// parameter sets) of a moving test pattern, encoded by the OpenH264 element. Call after
// NewGstStack succeeded.
base::Result<std::vector<std::vector<uint8_t>>> EncodeTestVideo(int n);

// The NAL units of an Annex B access unit that carry picture data (types 1 and 5), without
// their start codes: what survives packetising unchanged, where SPS, PPS, SEI and delimiters
// may be added or repeated.
std::vector<std::vector<uint8_t>> SliceNALs(const std::vector<uint8_t>& au);

}  // namespace kestrova::webrtc
