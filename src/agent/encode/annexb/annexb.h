// Byte-level access to H.264 access units in the Annex B byte-stream form every encoder of the
// program returns: NAL units, each after a 00 00 01 or 00 00 00 01 start code.
//
// Nothing here copies payload or looks past a unit's first byte (emulation-prevention bytes are
// left alone). The functions are pure; any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kestrova::annexb {

inline constexpr int kTypeIDR = 5;  // coded slice of an IDR picture
inline constexpr int kTypeSPS = 7;  // sequence parameter set
inline constexpr int kTypePPS = 8;  // picture parameter set

// Cuts stream into its NAL units, in stream order. Each view points into the caller's buffer
// (writing through it patches the stream in place) and stays valid as long as that buffer.
// Never fails: bytes before the first start code are ignored, zero bytes before a start code
// belong to no unit (so a four-byte start code is found by its 00 00 01 tail), a start code at
// the very end yields nothing, two start codes back to back yield an empty unit, and the last
// unit keeps its trailing zeros.
std::vector<std::span<uint8_t>> SplitNALs(std::span<uint8_t> stream);
std::vector<std::span<const uint8_t>> SplitNALs(std::span<const uint8_t> stream);

// The low five bits of the unit's first byte; -1 for an empty unit.
int NALType(std::span<const uint8_t> nal);

// True when some unit of stream is an IDR slice.
bool HasIDR(std::span<const uint8_t> stream);
// True when stream holds at least one SPS and at least one PPS, anywhere and in any order.
bool HasParameterSets(std::span<const uint8_t> stream);

}  // namespace kestrova::annexb
