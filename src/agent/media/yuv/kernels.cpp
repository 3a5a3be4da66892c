#include "agent/media/yuv/kernels.h"

namespace kestrova::yuv::internal {

void ConvertRowsScalar(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                       uint8_t* v, int64_t n) {
  for (int64_t i = 0; i < n; i += 2) {
    const uint8_t* a = s0 + 4 * i;  // (x, y), (x+1, y)
    const uint8_t* b = s1 + 4 * i;  // (x, y+1), (x+1, y+1)
    y0[i] = lumaOf(a[2], a[1], a[0]);
    y0[i + 1] = lumaOf(a[6], a[5], a[4]);
    y1[i] = lumaOf(b[2], b[1], b[0]);
    y1[i + 1] = lumaOf(b[6], b[5], b[4]);
    const int32_t sr = a[2] + a[6] + b[2] + b[6];
    const int32_t sg = a[1] + a[5] + b[1] + b[5];
    const int32_t sb = a[0] + a[4] + b[0] + b[4];
    chromaOf(sr, sg, sb, u + i / 2, v + i / 2);
  }
}

void HalfRowScalar(const uint8_t* s0, const uint8_t* s1, uint8_t* d, int64_t n) {
  for (int64_t x = 0; x < n; ++x) {
    const uint8_t* a = s0 + 8 * x;
    const uint8_t* b = s1 + 8 * x;
    for (int c = 0; c < 4; ++c) {
      d[4 * x + c] = static_cast<uint8_t>((a[c] + a[4 + c] + b[c] + b[4 + c] + 2) >> 2);
    }
  }
}

void ThreeQuarterRowScalar(const uint8_t* s0, const uint8_t* s1, int32_t fy, uint8_t* d, int64_t x0,
                           int64_t x1) {
  const int32_t wy0 = 3 - fy, wy1 = 1 + fy;
  for (int64_t x = x0; x < x1; ++x) {
    const int32_t fx = static_cast<int32_t>(x % 3);
    const int64_t sx = 4 * (x / 3) + fx;
    const int32_t wx0 = 3 - fx, wx1 = 1 + fx;
    const uint8_t* a = s0 + 4 * sx;
    const uint8_t* b = s1 + 4 * sx;
    for (int c = 0; c < 4; ++c) {
      const int32_t top = wx0 * a[c] + wx1 * a[4 + c];
      const int32_t bottom = wx0 * b[c] + wx1 * b[4 + c];
      d[4 * x + c] = static_cast<uint8_t>((wy0 * top + wy1 * bottom + 8) >> 4);
    }
  }
}

namespace {

constexpr KernelSet kScalarSet{"scalar", ConvertRowsScalar, HalfRowScalar, ThreeQuarterRowScalar};
#if defined(__x86_64__)
constexpr KernelSet kSSE2Set{"sse2", ConvertRowsSSE2, HalfRowSSE2, ThreeQuarterRowSSE2};
// The box filter is bound by memory already; it keeps its SSE2 form.
constexpr KernelSet kAVX2Set{"avx2", ConvertRowsAVX2, HalfRowSSE2, ThreeQuarterRowAVX2};
constexpr KernelSet kAVX512Set{"avx512", ConvertRowsAVX512, HalfRowSSE2, ThreeQuarterRowAVX2};

bool HasAVX2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

bool HasAVX512() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0 &&
           __builtin_cpu_supports("avx512vnni") != 0;
  }();
  return has;
}
#endif

}  // namespace

bool Supported(Kernels k) { return KernelsFor(k) != nullptr; }

const KernelSet* KernelsFor(Kernels k) {
  switch (k) {
    case Kernels::kScalar:
      return &kScalarSet;
#if defined(__x86_64__)
    case Kernels::kSSE2:
      return &kSSE2Set;  // part of the x86-64 baseline
    case Kernels::kAVX2:
      return HasAVX2() ? &kAVX2Set : nullptr;
    case Kernels::kAVX512:
      return HasAVX512() ? &kAVX512Set : nullptr;
    case Kernels::kBest:
      if (HasAVX512()) return &kAVX512Set;
      return HasAVX2() ? &kAVX2Set : &kSSE2Set;
#else
    case Kernels::kSSE2:
    case Kernels::kAVX2:
    case Kernels::kAVX512:
      return nullptr;
    case Kernels::kBest:
      return &kScalarSet;
#endif
  }
  return nullptr;
}

}  // namespace kestrova::yuv::internal
