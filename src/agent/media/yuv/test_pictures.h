// Pictures and straightforward reference computations for the tests of this package.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "agent/media/yuv/kernels.h"
#include "agent/media/yuv/yuv.h"

namespace kestrova::yuv::testpics {

// A BGRA picture with a chosen stride and a buffer that ends right after the last row's
// pixels, so that AddressSanitizer sees any read past the picture.
struct Pic {
  std::vector<uint8_t> buf;
  BGRA view;

  Pic(int64_t w, int64_t h, int64_t stride)
      : buf(static_cast<size_t>(4 * w + stride * (h - 1))),
        view{w, h, stride, std::span<uint8_t>(buf), nullptr} {}
  uint8_t* px(int64_t x, int64_t y) { return buf.data() + y * view.Stride + 4 * x; }
  void Fill(uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    for (int64_t y = 0; y < view.H; ++y) {
      for (int64_t x = 0; x < view.W; ++x) {
        uint8_t* p = px(x, y);
        p[0] = b, p[1] = g, p[2] = r, p[3] = a;
      }
    }
  }
  void Randomize(std::mt19937& rng) {
    for (auto& v : buf) v = static_cast<uint8_t>(rng());
  }
};

// Luma and chroma planes computed pixel by pixel from the formulas.
struct RefPlanes {
  std::vector<uint8_t> y, u, v;
};

inline RefPlanes RefConvert(const BGRA& s) {
  RefPlanes r;
  const int64_t w = s.W, h = s.H;
  r.y.resize(static_cast<size_t>(w * h));
  r.u.resize(static_cast<size_t>(w / 2 * (h / 2)));
  r.v.resize(r.u.size());
  auto at = [&](int64_t x, int64_t y, int c) { return int32_t{s.Pix[y * s.Stride + 4 * x + c]}; };
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      r.y[y * w + x] = static_cast<uint8_t>(
          (11966 * at(x, y, 2) + 40254 * at(x, y, 1) + 4064 * at(x, y, 0) + 1081344) >> 16);
    }
  }
  for (int64_t y = 0; y < h / 2; ++y) {
    for (int64_t x = 0; x < w / 2; ++x) {
      int32_t sum[3] = {0, 0, 0};
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          for (int c = 0; c < 3; ++c) sum[c] += at(2 * x + dx, 2 * y + dy, c);
        }
      }
      const int32_t sb = sum[0], sg = sum[1], sr = sum[2];
      r.u[y * (w / 2) + x] =
          static_cast<uint8_t>((-6596 * sr - 22188 * sg + 28784 * sb + 33685504) >> 18);
      r.v[y * (w / 2) + x] =
          static_cast<uint8_t>((28784 * sr - 26145 * sg - 2639 * sb + 33685504) >> 18);
    }
  }
  return r;
}

inline RefPlanes Planes(const I420& p) {
  RefPlanes r;
  for (int64_t y = 0; y < p.H; ++y) {
    for (int64_t x = 0; x < p.W; ++x) r.y.push_back(p.Y[y * p.StrideY + x]);
  }
  for (int64_t y = 0; y < p.H / 2; ++y) {
    for (int64_t x = 0; x < p.W / 2; ++x) {
      r.u.push_back(p.U[y * p.StrideC + x]);
      r.v.push_back(p.V[y * p.StrideC + x]);
    }
  }
  return r;
}

// The kernel sets this processor can run.
inline std::vector<internal::Kernels> RunnableKernels() {
  std::vector<internal::Kernels> out;
  for (auto k : {internal::Kernels::kScalar, internal::Kernels::kSSE2, internal::Kernels::kAVX2,
                 internal::Kernels::kAVX512}) {
    if (internal::Supported(k)) out.push_back(k);
  }
  return out;
}

inline const char* KernelName(internal::Kernels k) { return internal::KernelsFor(k)->name; }

}  // namespace kestrova::yuv::testpics
