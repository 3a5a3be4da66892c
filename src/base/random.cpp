#include "base/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrova::base {

Error TryRandomFill(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // The kernel returns at most 32 MiB per call; ask in pieces well below that.
    size_t want = std::min<size_t>(out.size() - done, 1 << 20);
    ssize_t n = getrandom(out.data() + done, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "getrandom");
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

void RandomFill(std::span<uint8_t> out) {
  if (Error err = TryRandomFill(out)) {
    std::fprintf(stderr, "fatal: %s\n", err.Text().c_str());
    std::abort();
  }
}

std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> out(n);
  RandomFill(out);
  return out;
}

double RandomFraction() {
  uint8_t b[8];
  RandomFill(b);
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return static_cast<double>(v >> 11) * 0x1.0p-53;
}

Duration Jitter(Duration d, double frac) {
  if (!(frac > 0)) return d;  // also NaN
  frac = std::min(frac, 1.0);
  const double base = static_cast<double>(d.count());
  const double factor = (1.0 - frac) + 2.0 * frac * RandomFraction();
  // Rounding is monotonic, so the result stays within the rounded ends of the range.
  double lo = std::round(base * (1.0 - frac));
  double hi = std::round(base * (1.0 + frac));
  if (lo > hi) std::swap(lo, hi);
  double v = std::clamp(std::round(base * factor), lo, hi);
  // Guard the conversion against values past the int64 range (huge d with frac near 1).
  constexpr double kMax = 9.2e18;
  v = std::clamp(v, -kMax, kMax);
  return Duration(static_cast<int64_t>(v));
}

std::string RandomDigits() {
  uint8_t b[4];
  RandomFill(b);
  uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  return std::to_string(v);
}

}  // namespace kestrova::base
