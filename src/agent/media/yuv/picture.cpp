#include <cstddef>

#include "agent/media/yuv/yuv.h"
#include "base/format.h"

namespace kestrova::yuv {

base::Error BGRA::Validate() const {
  if (W <= 0 || H <= 0 || W > kMaxSide || H > kMaxSide) {
    return base::Errorf("%w: BGRA size %dx%d", ErrInvalidFrame, W, H);
  }
  if (Stride > kMaxStride) {
    return base::Errorf("%w: BGRA stride %d too large", ErrInvalidFrame, Stride);
  }
  if (Stride < 4 * W) {
    return base::Errorf("%w: BGRA stride %d < %d", ErrInvalidFrame, Stride, 4 * W);
  }
  // The last row need only hold its pixels, not a whole stride.
  const int64_t need = 4 * W + Stride * (H - 1);
  const auto have = static_cast<int64_t>(Pix.size());
  if (have < need) {
    return base::Errorf("%w: BGRA buffer %d < %d bytes", ErrInvalidFrame, have, need);
  }
  return {};
}

base::Result<BGRA> NewBGRA(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) {
    return base::Fail(base::Errorf("%w: BGRA size %dx%d", ErrInvalidFrame, w, h));
  }
  if (w * h > kMaxBGRAPixels) {
    return base::Fail(
        base::Errorf("%w: BGRA size %dx%d exceeds the allocation limit", ErrInvalidFrame, w, h));
  }
  const auto size = static_cast<size_t>(4 * w * h);
  BGRA b;
  b.W = w;
  b.H = h;
  b.Stride = 4 * w;
  b.owner = std::make_shared<uint8_t[]>(size);  // zeroed
  b.Pix = std::span<uint8_t>(b.owner.get(), size);
  return b;
}

base::Error Validate(const I420* img) {
  if (img == nullptr) return base::Errorf("%w: nil I420", ErrInvalidFrame);
  const int64_t w = img->W, h = img->H;
  if (w <= 0 || h <= 0 || w % 2 != 0 || h % 2 != 0 || w > kMaxSide || h > kMaxSide) {
    return base::Errorf("%w: I420 size %dx%d must be positive, even and at most %d",
                        ErrInvalidFrame, w, h, kMaxSide);
  }
  if (img->StrideY > kMaxSide || img->StrideC > kMaxSide) {
    return base::Errorf("%w: I420 stride y=%d c=%d too large", ErrInvalidFrame, img->StrideY,
                        img->StrideC);
  }
  if (img->StrideY < w || img->StrideC < w / 2) {
    return base::Errorf("%w: I420 stride y=%d c=%d for width %d", ErrInvalidFrame, img->StrideY,
                        img->StrideC, w);
  }
  const int64_t need_y = w + img->StrideY * (h - 1);
  const int64_t need_c = w / 2 + img->StrideC * (h / 2 - 1);
  const auto ly = static_cast<int64_t>(img->Y.size());
  const auto lu = static_cast<int64_t>(img->U.size());
  const auto lv = static_cast<int64_t>(img->V.size());
  if (ly < need_y || lu < need_c || lv < need_c) {
    return base::Errorf("%w: I420 planes too small (y=%d/%d u=%d v=%d/%d)", ErrInvalidFrame, ly,
                        need_y, lu, lv, need_c);
  }
  return {};
}

base::Error I420::Validate() const { return yuv::Validate(this); }

base::Result<std::unique_ptr<I420>> NewI420(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0 || w % 2 != 0 || h % 2 != 0 || w > kMaxSide || h > kMaxSide) {
    return base::Fail(
        base::Errorf("%w: I420 size %dx%d must be positive and even", ErrInvalidFrame, w, h));
  }
  if (w * h > kMaxI420Pixels) {
    return base::Fail(
        base::Errorf("%w: I420 size %dx%d exceeds the allocation limit", ErrInvalidFrame, w, h));
  }
  const auto ysize = static_cast<size_t>(w * h);
  const auto csize = static_cast<size_t>((w / 2) * (h / 2));
  auto img = std::make_unique<I420>();
  img->W = w;
  img->H = h;
  img->StrideY = w;
  img->StrideC = w / 2;
  img->buf_ = std::make_unique<uint8_t[]>(ysize + 2 * csize);  // zeroed
  uint8_t* base = img->buf_.get();
  img->Y = std::span<uint8_t>(base, ysize);
  img->U = std::span<uint8_t>(base + ysize, csize);
  img->V = std::span<uint8_t>(base + ysize + csize, csize);
  return img;
}

}  // namespace kestrova::yuv
