#include "kep/id.h"

#include <cstdint>

#include "base/format.h"
#include "kep/codes.h"

namespace kestrova::kep {

namespace {

// The Damm algorithm's operation table (a weakly totally anti-symmetric quasigroup of order
// 10): it catches every single wrong digit and every swap of adjacent different digits.
constexpr uint8_t kDamm[10][10] = {
    {0, 3, 1, 7, 5, 9, 8, 6, 4, 2}, {7, 0, 9, 2, 1, 5, 4, 8, 6, 3}, {4, 2, 0, 6, 8, 7, 1, 3, 5, 9},
    {1, 7, 5, 0, 9, 8, 3, 4, 2, 6}, {6, 1, 2, 3, 0, 4, 5, 9, 7, 8}, {3, 6, 7, 4, 2, 0, 9, 5, 8, 1},
    {5, 8, 6, 9, 7, 2, 0, 1, 3, 4}, {8, 9, 4, 5, 3, 6, 2, 0, 1, 7}, {9, 4, 3, 8, 6, 1, 7, 2, 0, 5},
    {2, 5, 8, 1, 4, 3, 6, 7, 9, 0},
};

}  // namespace

bool isDigits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidID(std::string_view id) {
  if (id.size() != 9 || !isDigits(id) || id[0] == '0') return false;
  uint8_t interim = 0;
  for (char c : id) interim = kDamm[interim][c - '0'];
  return interim == 0;
}

base::Result<std::string> ParseID(std::string_view text) {
  std::string id;
  id.reserve(9);
  for (char c : text) {
    if (c != ' ' && c != '-') id += c;
  }
  if (!ValidID(id)) return base::Fail(base::Errorf("parse ID %q: %w", text, ErrInvalidID));
  return id;
}

std::string FormatID(std::string_view id) {
  if (id.size() != 9 || !isDigits(id)) return std::string(id);
  std::string out;
  out.reserve(11);
  out.append(id.substr(0, 3)).append("-").append(id.substr(3, 3)).append("-").append(id.substr(6));
  return out;
}

std::string DeviceURI(std::string_view id) { return "kep://device/" + std::string(id); }

}  // namespace kestrova::kep
