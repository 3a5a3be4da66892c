// The pixel loops behind Converter: colour conversion of two rows at a time and the two
// downscaling filters, each in a scalar form that states the formulas and, where it pays, in
// vector forms that must give the very same bytes.
#pragma once

#include <cstdint>
#include <optional>

#include "agent/media/yuv/yuv.h"

namespace kestrova::yuv::internal {

// BT.709 limited range, 16-bit fixed point. The operands are non-negative, so the shift is a
// plain right shift; the result is always 16..235.
inline uint8_t lumaOf(int32_t r, int32_t g, int32_t b) {
  return static_cast<uint8_t>((11966 * r + 40254 * g + 4064 * b + 1081344) >> 16);
}

// Chroma of a 2×2 block from the sums of its four red, green and blue bytes; the average is
// folded into the shift. 33685504 = 128·2^18 + 2^17 (offset plus one half).
inline void chromaOf(int32_t sr, int32_t sg, int32_t sb, uint8_t* u, uint8_t* v) {
  *u = static_cast<uint8_t>((-6596 * sr - 22188 * sg + 28784 * sb + 33685504) >> 18);
  *v = static_cast<uint8_t>((28784 * sr - 26145 * sg - 2639 * sb + 33685504) >> 18);
}

// Converts n pixels (n even) of the source rows s0 and s1 (a pair of rows starting at an even
// row) into the luma rows y0, y1 and the n/2 chroma samples at u and v.
using ConvertRowsFn = void (*)(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1,
                               uint8_t* u, uint8_t* v, int64_t n);
// 2×2 box filter: n destination pixels at d from the 2n source pixels of rows s0 and s1.
using HalfRowFn = void (*)(const uint8_t* s0, const uint8_t* s1, uint8_t* d, int64_t n);
// 4-to-3 bilinear filter of destination pixels x0..x1 of one row whose vertical phase is fy
// (0..2) from source rows s0 and s1 (the rows sy and sy + 1); all three point at the start of
// their rows.
using ThreeQuarterRowFn = void (*)(const uint8_t* s0, const uint8_t* s1, int32_t fy, uint8_t* d,
                                   int64_t x0, int64_t x1);

struct KernelSet {
  const char* name;
  ConvertRowsFn convert_rows;
  HalfRowFn half_row;
  ThreeQuarterRowFn three_quarter_row;
};

void ConvertRowsScalar(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                       uint8_t* v, int64_t n);
void HalfRowScalar(const uint8_t* s0, const uint8_t* s1, uint8_t* d, int64_t n);
void ThreeQuarterRowScalar(const uint8_t* s0, const uint8_t* s1, int32_t fy, uint8_t* d, int64_t x0,
                           int64_t x1);

#if defined(__x86_64__)
void ConvertRowsSSE2(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                     uint8_t* v, int64_t n);
void ConvertRowsAVX2(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                     uint8_t* v, int64_t n);
void ConvertRowsAVX512(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                       uint8_t* v, int64_t n);
void HalfRowSSE2(const uint8_t* s0, const uint8_t* s1, uint8_t* d, int64_t n);
void ThreeQuarterRowSSE2(const uint8_t* s0, const uint8_t* s1, int32_t fy, uint8_t* d, int64_t x0,
                         int64_t x1);
void ThreeQuarterRowAVX2(const uint8_t* s0, const uint8_t* s1, int32_t fy, uint8_t* d, int64_t x0,
                         int64_t x1);
#endif

// Quarters (2, 3 or 4) of a supported scale factor.
base::Result<int64_t> quartersOf(double factor);
// Scaled length of a side of n pixels, q·n/4 rounded down (not yet rounded to even).
inline int64_t scaledSizeQ(int64_t n, int64_t q) { return q * (n / 4) + (q * (n % 4)) / 4; }
// One source rectangle mapped into the scaled picture of bw × bh pixels, padded by a pixel on
// each side for the filters' reach when q < 4, clipped; nullopt when nothing is left.
std::optional<capture::Rect> mapRect(const capture::Rect& r, int64_t q, int64_t bw, int64_t bh);

// The set for k; kBest picks the fastest the processor supports. Null when k is unsupported.
const KernelSet* KernelsFor(Kernels k);

}  // namespace kestrova::yuv::internal
