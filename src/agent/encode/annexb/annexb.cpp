#include "agent/encode/annexb/annexb.h"

#include <cstddef>
#include <optional>

namespace kestrova::annexb {
namespace {

template <class Byte>
std::vector<std::span<Byte>> Split(std::span<Byte> s) {
  std::vector<std::span<Byte>> out;
  std::optional<size_t> start;
  size_t i = 0;
  while (i + 2 < s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start) {
        size_t e = i;
        while (e > *start && s[e - 1] == 0) --e;
        out.push_back(s.subspan(*start, e - *start));
      }
      start = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  if (start && *start < s.size()) out.push_back(s.subspan(*start));
  return out;
}

}  // namespace

std::vector<std::span<uint8_t>> SplitNALs(std::span<uint8_t> stream) { return Split(stream); }

std::vector<std::span<const uint8_t>> SplitNALs(std::span<const uint8_t> stream) {
  return Split(stream);
}

int NALType(std::span<const uint8_t> nal) {
  if (nal.empty()) return -1;
  return nal[0] & 0x1F;
}

bool HasIDR(std::span<const uint8_t> stream) {
  for (const auto& nal : SplitNALs(stream)) {
    if (NALType(nal) == kTypeIDR) return true;
  }
  return false;
}

bool HasParameterSets(std::span<const uint8_t> stream) {
  bool sps = false, pps = false;
  for (const auto& nal : SplitNALs(stream)) {
    const int t = NALType(nal);
    sps = sps || t == kTypeSPS;
    pps = pps || t == kTypePPS;
    if (sps && pps) return true;
  }
  return false;
}

}  // namespace kestrova::annexb
