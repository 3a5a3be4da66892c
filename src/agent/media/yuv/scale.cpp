#include <algorithm>

#include "agent/media/yuv/kernels.h"
#include "base/format.h"

namespace kestrova::yuv {
namespace internal {

base::Result<int64_t> quartersOf(double factor) {
  if (factor == 0.5) return 2;
  if (factor == 0.75) return 3;
  if (factor == 1.0) return 4;
  return base::Fail(base::Errorf("%w: %v (want 0.5, 0.75 or 1.0)", ErrUnsupportedScale, factor));
}

namespace {

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t clampInt(int64_t v, int64_t lo, int64_t hi) { return std::clamp(v, lo, hi); }

}  // namespace

std::optional<capture::Rect> mapRect(const capture::Rect& r, int64_t q, int64_t bw, int64_t bh) {
  if (r.min_x >= r.max_x || r.min_y >= r.max_y) return std::nullopt;
  constexpr int64_t kLim = int64_t{1} << 28;
  const int64_t x0 = clampInt(r.min_x, -kLim, kLim), y0 = clampInt(r.min_y, -kLim, kLim);
  const int64_t x1 = clampInt(r.max_x, -kLim, kLim), y1 = clampInt(r.max_y, -kLim, kLim);
  const int64_t pad = q < 4 ? 1 : 0;
  int64_t nx0 = floorDiv(q * x0, 4) - pad, ny0 = floorDiv(q * y0, 4) - pad;
  int64_t nx1 = floorDiv(q * x1 + 3, 4) + pad, ny1 = floorDiv(q * y1 + 3, 4) + pad;
  if (nx0 > nx1) std::swap(nx0, nx1);
  if (ny0 > ny1) std::swap(ny0, ny1);
  nx0 = std::max<int64_t>(nx0, 0);
  ny0 = std::max<int64_t>(ny0, 0);
  nx1 = std::min(nx1, bw);
  ny1 = std::min(ny1, bh);
  if (nx0 >= nx1 || ny0 >= ny1) return std::nullopt;
  return capture::Rect{static_cast<int>(nx0), static_cast<int>(ny0), static_cast<int>(nx1),
                       static_cast<int>(ny1)};
}

}  // namespace internal

ScaledDims ScaledSize(int64_t w, int64_t h, double factor) {
  auto q = internal::quartersOf(factor);
  if (!q) return {};
  const int64_t sw = internal::scaledSizeQ(w, *q), sh = internal::scaledSizeQ(h, *q);
  return ScaledDims{sw & ~int64_t{1}, sh & ~int64_t{1}, sw > 1 && sh > 1};
}

base::Error MapDirty(std::vector<capture::Rect>& dst, std::span<const capture::Rect> rects,
                     int64_t w, int64_t h, double factor) {
  auto q = internal::quartersOf(factor);
  if (!q) return q.error();
  const int64_t sw = internal::scaledSizeQ(w, *q), sh = internal::scaledSizeQ(h, *q);
  if (sw <= 1 || sh <= 1) return base::Errorf("%w: scaled size of %dx%d", ErrInvalidFrame, w, h);
  const int64_t bw = sw & ~int64_t{1}, bh = sh & ~int64_t{1};
  for (const capture::Rect& r : rects) {
    if (auto m = internal::mapRect(r, *q, bw, bh)) dst.push_back(*m);
  }
  return {};
}

}  // namespace kestrova::yuv
