// Vector forms of the pixel loops. Each computes exactly the integers of the scalar forms in
// kernels.cpp, only several pixels at a time:
//
// - Luma: every coefficient of the luma formula is even, so
//     (11966·R + 40254·G + 4064·B + 1081344) >> 16 == (5983·R + 20127·G + 2032·B + 540672) >> 15
//   for the non-negative sums involved, and the halved coefficients fit a signed 16-bit
//   multiplier. A pixel's 32 bits split without shuffles into the 16-bit pairs (blue, red) (a
//   mask) and (green, alpha) (a 16-bit shift); one multiply-add (pmaddwd) of each pair and one
//   addition give the pixel's whole weighted sum in its own 32-bit lane, in pixel order.
// - Chroma: the same pairs of two rows are added (at most 510), then each pair of neighbouring
//   pixels (at most 1020), in 16 bits; the chroma coefficients already fit 16 bits, and one
//   multiply-add per pair yields U in the even and V in the odd 32-bit lane of each block.
//   The 32-bit sums and the arithmetic shift are the scalar ones.
// - Filters: the 0.75 filter is separable and linear, so weighing the two rows first and the
//   columns second gives the same 16-bit sums (at most 4080) before the single rounding shift.
//
// Shuffles are kept to the final packing: they compete for one execution port on many
// processors and were the bottleneck of a first, unpack-based version.
#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "agent/media/yuv/kernels.h"

#if defined(__x86_64__)

// The regions between these may use AVX2 (functions and the lambdas in them); GCC and clang
// spell it differently.
#if defined(__clang__)
#define KESTROVA_AVX2_BEGIN \
  _Pragma("clang attribute push(__attribute__((target(\"avx2\"))), apply_to = function)")
#define KESTROVA_AVX2_END _Pragma("clang attribute pop")
#else
#define KESTROVA_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define KESTROVA_AVX2_END _Pragma("GCC pop_options")
#endif
#if defined(__clang__)
// clang-format off
#define KESTROVA_AVX512_BEGIN \
  _Pragma("clang attribute push(__attribute__((target(\"avx512f,avx512bw,avx512vnni\"))), apply_to = function)")
// clang-format on
#define KESTROVA_AVX512_END _Pragma("clang attribute pop")
#else
#define KESTROVA_AVX512_BEGIN \
  _Pragma("GCC push_options") _Pragma("GCC target(\"avx512f,avx512bw,avx512vnni\")")
#define KESTROVA_AVX512_END _Pragma("GCC pop_options")
#endif

namespace kestrova::yuv::internal {
namespace {

// 16-bit coefficient pairs: luma (blue, red) and (green, alpha); chroma per block
// (blue, red) and (green, alpha) for U then V.
#define KESTROVA_Y_BR 2032, 5983
#define KESTROVA_Y_GA 20127, 0
#define KESTROVA_C_BR 28784, -6596, -2639, 28784
#define KESTROVA_C_GA -22188, 0, -26145, 0
constexpr int32_t kLumaOffset = 540672;      // (16·65536 + 32768) / 2
constexpr int32_t kChromaOffset = 33685504;  // 128·2^18 + 2^17
// How far ahead of the conversion the source rows are fetched into the cache (128 pixels).
// A prefetch never faults, so running past the end of a row or picture is harmless.
constexpr int64_t kPrefetch = 512;

inline void Store4(uint8_t* p, __m128i v) {
  const int32_t w = _mm_cvtsi128_si32(v);
  std::memcpy(p, &w, 4);
}

}  // namespace

void ConvertRowsSSE2(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                     uint8_t* v, int64_t n) {
  const __m128i low = _mm_set1_epi16(0x00FF);
  const __m128i kybr = _mm_setr_epi16(KESTROVA_Y_BR, KESTROVA_Y_BR, KESTROVA_Y_BR, KESTROVA_Y_BR);
  const __m128i kyga = _mm_setr_epi16(KESTROVA_Y_GA, KESTROVA_Y_GA, KESTROVA_Y_GA, KESTROVA_Y_GA);
  const __m128i kcbr = _mm_setr_epi16(KESTROVA_C_BR, KESTROVA_C_BR);
  const __m128i kcga = _mm_setr_epi16(KESTROVA_C_GA, KESTROVA_C_GA);
  const __m128i yoff = _mm_set1_epi32(kLumaOffset);
  const __m128i coff = _mm_set1_epi32(kChromaOffset);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    _mm_prefetch(reinterpret_cast<const char*>(s0 + 4 * i + kPrefetch), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(s1 + 4 * i + kPrefetch), _MM_HINT_T0);
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 4 * i));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 4 * i + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 4 * i));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 4 * i + 16));
    // (blue, red) and (green, alpha) pairs of every pixel.
    const __m128i ea0 = _mm_and_si128(a0, low), oa0 = _mm_srli_epi16(a0, 8);
    const __m128i ea1 = _mm_and_si128(a1, low), oa1 = _mm_srli_epi16(a1, 8);
    const __m128i eb0 = _mm_and_si128(b0, low), ob0 = _mm_srli_epi16(b0, 8);
    const __m128i eb1 = _mm_and_si128(b1, low), ob1 = _mm_srli_epi16(b1, 8);

    auto luma = [&](__m128i e, __m128i o) {
      const __m128i s = _mm_add_epi32(_mm_madd_epi16(e, kybr), _mm_madd_epi16(o, kyga));
      return _mm_srli_epi32(_mm_add_epi32(s, yoff), 15);
    };
    const __m128i wa = _mm_packs_epi32(luma(ea0, oa0), luma(ea1, oa1));
    const __m128i wb = _mm_packs_epi32(luma(eb0, ob0), luma(eb1, ob1));
    const __m128i yy = _mm_packus_epi16(wa, wb);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + i), yy);
    _mm_storeh_pi(reinterpret_cast<__m64*>(y1 + i), _mm_castsi128_ps(yy));

    // [U, V] of the two blocks of four pixels.
    auto chroma = [&](__m128i ea, __m128i oa, __m128i eb, __m128i ob) {
      __m128i e = _mm_add_epi16(ea, eb), o = _mm_add_epi16(oa, ob);
      e = _mm_add_epi16(e, _mm_shuffle_epi32(e, _MM_SHUFFLE(2, 3, 0, 1)));
      o = _mm_add_epi16(o, _mm_shuffle_epi32(o, _MM_SHUFFLE(2, 3, 0, 1)));
      const __m128i s = _mm_add_epi32(_mm_madd_epi16(e, kcbr), _mm_madd_epi16(o, kcga));
      return _mm_srai_epi32(_mm_add_epi32(s, coff), 18);
    };
    const __m128 c0 = _mm_castsi128_ps(chroma(ea0, oa0, eb0, ob0));  // U0 V0 U1 V1
    const __m128 c1 = _mm_castsi128_ps(chroma(ea1, oa1, eb1, ob1));  // U2 V2 U3 V3
    const __m128i uu = _mm_castps_si128(_mm_shuffle_ps(c0, c1, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i vv = _mm_castps_si128(_mm_shuffle_ps(c0, c1, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i c = _mm_packus_epi16(_mm_packs_epi32(uu, vv), uu);
    Store4(u + i / 2, c);
    Store4(v + i / 2, _mm_srli_si128(c, 4));
  }
  if (i < n) ConvertRowsScalar(s0 + 4 * i, s1 + 4 * i, y0 + i, y1 + i, u + i / 2, v + i / 2, n - i);
}

// Everything in this region, the lambdas included, may use AVX2; it runs only after the
// processor has been checked.
KESTROVA_AVX2_BEGIN
void ConvertRowsAVX2(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                     uint8_t* v, int64_t n) {
  const __m256i low = _mm256_set1_epi16(0x00FF);
  const __m256i kybr =
      _mm256_setr_epi16(KESTROVA_Y_BR, KESTROVA_Y_BR, KESTROVA_Y_BR, KESTROVA_Y_BR, KESTROVA_Y_BR,
                        KESTROVA_Y_BR, KESTROVA_Y_BR, KESTROVA_Y_BR);
  const __m256i kyga =
      _mm256_setr_epi16(KESTROVA_Y_GA, KESTROVA_Y_GA, KESTROVA_Y_GA, KESTROVA_Y_GA, KESTROVA_Y_GA,
                        KESTROVA_Y_GA, KESTROVA_Y_GA, KESTROVA_Y_GA);
  const __m256i kcbr =
      _mm256_setr_epi16(KESTROVA_C_BR, KESTROVA_C_BR, KESTROVA_C_BR, KESTROVA_C_BR);
  const __m256i kcga =
      _mm256_setr_epi16(KESTROVA_C_GA, KESTROVA_C_GA, KESTROVA_C_GA, KESTROVA_C_GA);
  const __m256i yoff = _mm256_set1_epi32(kLumaOffset);
  const __m256i coff = _mm256_set1_epi32(kChromaOffset);
  // Gathers dwords 0,4,1,5,2,6,3,7: undoes the per-lane interleaving of the packs.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // Interleaved U V bytes to 8 U bytes then 8 V bytes.
  const __m128i split = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // Two rows are read at once; the hardware prefetcher alone keeps up poorly with the pair.
    _mm_prefetch(reinterpret_cast<const char*>(s0 + 4 * i + kPrefetch), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(s1 + 4 * i + kPrefetch), _MM_HINT_T0);
    const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + 4 * i));
    const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + 4 * i + 32));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + 4 * i));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + 4 * i + 32));
    // (blue, red) and (green, alpha) pairs of every pixel.
    const __m256i ea0 = _mm256_and_si256(a0, low), oa0 = _mm256_srli_epi16(a0, 8);
    const __m256i ea1 = _mm256_and_si256(a1, low), oa1 = _mm256_srli_epi16(a1, 8);
    const __m256i eb0 = _mm256_and_si256(b0, low), ob0 = _mm256_srli_epi16(b0, 8);
    const __m256i eb1 = _mm256_and_si256(b1, low), ob1 = _mm256_srli_epi16(b1, 8);

    // Luma of 8 pixels, in order.
    auto luma = [&](__m256i e, __m256i o) {
      const __m256i s = _mm256_add_epi32(_mm256_madd_epi16(e, kybr), _mm256_madd_epi16(o, kyga));
      return _mm256_srli_epi32(_mm256_add_epi32(s, yoff), 15);
    };
    const __m256i wa = _mm256_packs_epi32(luma(ea0, oa0), luma(ea1, oa1));
    const __m256i wb = _mm256_packs_epi32(luma(eb0, ob0), luma(eb1, ob1));
    const __m256i yy = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(wa, wb), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + i), _mm256_castsi256_si128(yy));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + i), _mm256_extracti128_si256(yy, 1));

    // [U, V] of four blocks, in order.
    auto chroma = [&](__m256i ea, __m256i oa, __m256i eb, __m256i ob) {
      __m256i e = _mm256_add_epi16(ea, eb), o = _mm256_add_epi16(oa, ob);
      e = _mm256_add_epi16(e, _mm256_shuffle_epi32(e, _MM_SHUFFLE(2, 3, 0, 1)));
      o = _mm256_add_epi16(o, _mm256_shuffle_epi32(o, _MM_SHUFFLE(2, 3, 0, 1)));
      const __m256i s = _mm256_add_epi32(_mm256_madd_epi16(e, kcbr), _mm256_madd_epi16(o, kcga));
      return _mm256_srai_epi32(_mm256_add_epi32(s, coff), 18);
    };
    // Per lane [U0 V0 U1 V1 U4 V4 U5 V5 | U2 V2 U3 V3 U6 V6 U7 V7] as bytes; the dword gather
    // puts all of them in order into the low lane.
    const __m256i w = _mm256_packs_epi32(chroma(ea0, oa0, eb0, ob0), chroma(ea1, oa1, eb1, ob1));
    const __m256i c = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(w, w), order);
    const __m128i uv = _mm_shuffle_epi8(_mm256_castsi256_si128(c), split);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u + i / 2), uv);
    _mm_storeh_pi(reinterpret_cast<__m64*>(v + i / 2), _mm_castsi128_ps(uv));
  }
  if (i < n) ConvertRowsSSE2(s0 + 4 * i, s1 + 4 * i, y0 + i, y1 + i, u + i / 2, v + i / 2, n - i);
}
KESTROVA_AVX2_END

// GCC 12's AVX-512 intrinsics seed their unused mask operands with a deliberately uninitialised
// value and then warn about it where they are inlined.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
KESTROVA_AVX512_BEGIN
// The AVX2 form twice as wide: 32 pixels of each row per step, and each multiply-add also adds
// into its accumulator (vpdpwssd: the same wrapping 32-bit sums as pmaddwd and an addition, in
// one instruction). The packs still work per 128-bit lane, so one dword gather per output
// restores the order.
void ConvertRowsAVX512(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1, uint8_t* u,
                       uint8_t* v, int64_t n) {
  const __m512i low = _mm512_set1_epi16(0x00FF);
  const __m512i kybr = _mm512_broadcast_i32x4(
      _mm_setr_epi16(KESTROVA_Y_BR, KESTROVA_Y_BR, KESTROVA_Y_BR, KESTROVA_Y_BR));
  const __m512i kyga = _mm512_broadcast_i32x4(
      _mm_setr_epi16(KESTROVA_Y_GA, KESTROVA_Y_GA, KESTROVA_Y_GA, KESTROVA_Y_GA));
  const __m512i kcbr = _mm512_broadcast_i32x4(_mm_setr_epi16(KESTROVA_C_BR, KESTROVA_C_BR));
  const __m512i kcga = _mm512_broadcast_i32x4(_mm_setr_epi16(KESTROVA_C_GA, KESTROVA_C_GA));
  const __m512i yoff = _mm512_set1_epi32(kLumaOffset);
  const __m512i coff = _mm512_set1_epi32(kChromaOffset);
  // Dword k of lane l holds group 4l + k of the packed halves: gathers them back in order.
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  // Interleaved U V bytes to 8 U bytes then 8 V bytes, in each 128-bit lane.
  const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2,
                                         4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    _mm_prefetch(reinterpret_cast<const char*>(s0 + 4 * i + kPrefetch), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(s0 + 4 * i + kPrefetch + 64), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(s1 + 4 * i + kPrefetch), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(s1 + 4 * i + kPrefetch + 64), _MM_HINT_T0);
    const __m512i a0 = _mm512_loadu_si512(s0 + 4 * i);
    const __m512i a1 = _mm512_loadu_si512(s0 + 4 * i + 64);
    const __m512i b0 = _mm512_loadu_si512(s1 + 4 * i);
    const __m512i b1 = _mm512_loadu_si512(s1 + 4 * i + 64);
    const __m512i ea0 = _mm512_and_si512(a0, low), oa0 = _mm512_srli_epi16(a0, 8);
    const __m512i ea1 = _mm512_and_si512(a1, low), oa1 = _mm512_srli_epi16(a1, 8);
    const __m512i eb0 = _mm512_and_si512(b0, low), ob0 = _mm512_srli_epi16(b0, 8);
    const __m512i eb1 = _mm512_and_si512(b1, low), ob1 = _mm512_srli_epi16(b1, 8);

    auto luma = [&](__m512i e, __m512i o) {
      return _mm512_srli_epi32(_mm512_dpwssd_epi32(_mm512_dpwssd_epi32(yoff, e, kybr), o, kyga),
                               15);
    };
    const __m512i wa = _mm512_packs_epi32(luma(ea0, oa0), luma(ea1, oa1));
    const __m512i wb = _mm512_packs_epi32(luma(eb0, ob0), luma(eb1, ob1));
    const __m512i yy = _mm512_permutexvar_epi32(order, _mm512_packus_epi16(wa, wb));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + i), _mm512_castsi512_si256(yy));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + i), _mm512_extracti64x4_epi64(yy, 1));

    auto chroma = [&](__m512i ea, __m512i oa, __m512i eb, __m512i ob) {
      __m512i e = _mm512_add_epi16(ea, eb), o = _mm512_add_epi16(oa, ob);
      e = _mm512_add_epi16(e, _mm512_shuffle_epi32(e, _MM_PERM_CDAB));
      o = _mm512_add_epi16(o, _mm512_shuffle_epi32(o, _MM_PERM_CDAB));
      return _mm512_srai_epi32(_mm512_dpwssd_epi32(_mm512_dpwssd_epi32(coff, e, kcbr), o, kcga),
                               18);
    };
    // The low half of c holds U0 V0 .. U15 V15 in order; each lane then splits its U from its
    // V, and a qword gather puts the U then the V halves together.
    const __m512i w = _mm512_packs_epi32(chroma(ea0, oa0, eb0, ob0), chroma(ea1, oa1, eb1, ob1));
    const __m512i c = _mm512_permutexvar_epi32(order, _mm512_packus_epi16(w, w));
    const __m256i uv = _mm256_permute4x64_epi64(
        _mm256_shuffle_epi8(_mm512_castsi512_si256(c), split), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u + i / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v + i / 2), _mm256_extracti128_si256(uv, 1));
  }
  if (i < n) ConvertRowsAVX2(s0 + 4 * i, s1 + 4 * i, y0 + i, y1 + i, u + i / 2, v + i / 2, n - i);
}
KESTROVA_AVX512_END
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void HalfRowSSE2(const uint8_t* s0, const uint8_t* s1, uint8_t* d, int64_t n) {
  const __m128i z = _mm_setzero_si128();
  const __m128i two = _mm_set1_epi16(2);
  int64_t x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 8 * x));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 8 * x + 16));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 8 * x));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 8 * x + 16));
    const __m128i v0 = _mm_add_epi16(_mm_unpacklo_epi8(a0, z), _mm_unpacklo_epi8(b0, z));
    const __m128i v1 = _mm_add_epi16(_mm_unpackhi_epi8(a0, z), _mm_unpackhi_epi8(b0, z));
    const __m128i v2 = _mm_add_epi16(_mm_unpacklo_epi8(a1, z), _mm_unpacklo_epi8(b1, z));
    const __m128i v3 = _mm_add_epi16(_mm_unpackhi_epi8(a1, z), _mm_unpackhi_epi8(b1, z));
    __m128i h01 = _mm_add_epi16(_mm_unpacklo_epi64(v0, v1), _mm_unpackhi_epi64(v0, v1));
    __m128i h23 = _mm_add_epi16(_mm_unpacklo_epi64(v2, v3), _mm_unpackhi_epi64(v2, v3));
    h01 = _mm_srli_epi16(_mm_add_epi16(h01, two), 2);
    h23 = _mm_srli_epi16(_mm_add_epi16(h23, two), 2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), _mm_packus_epi16(h01, h23));
  }
  if (x < n) HalfRowScalar(s0 + 8 * x, s1 + 8 * x, d + 4 * x, n - x);
}

void ThreeQuarterRowSSE2(const uint8_t* s0, const uint8_t* s1, int32_t fy, uint8_t* d, int64_t x0,
                         int64_t x1) {
  int64_t x = x0;
  const int64_t head = std::min(x1, x0 + (3 - x0 % 3) % 3);
  if (x < head) {
    ThreeQuarterRowScalar(s0, s1, fy, d, x, head);
    x = head;
  }
  const __m128i z = _mm_setzero_si128();
  const __m128i w0 = _mm_set1_epi16(static_cast<int16_t>(3 - fy));
  const __m128i w1 = _mm_set1_epi16(static_cast<int16_t>(1 + fy));
  const __m128i c31 = _mm_setr_epi16(3, 3, 3, 3, 1, 1, 1, 1);
  const __m128i c13 = _mm_setr_epi16(1, 1, 1, 1, 3, 3, 3, 3);
  const __m128i eight = _mm_set1_epi16(8);
  // Each group of three destination pixels reads the four source pixels 4k..4k+3.
  for (; x + 3 <= x1; x += 3) {
    const int64_t k = x / 3;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s0 + 16 * k));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s1 + 16 * k));
    // Rows weighed: [V0, V1] and [V2, V3], at most 1020 per channel.
    const __m128i va = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, z), w0),
                                     _mm_mullo_epi16(_mm_unpacklo_epi8(b, z), w1));
    const __m128i vb = _mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(a, z), w0),
                                     _mm_mullo_epi16(_mm_unpackhi_epi8(b, z), w1));
    // [3·V0 + V1, V2 + 3·V3] and [2·(V1 + V2), same].
    __m128i t = _mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi64(va, vb), c31),
                              _mm_mullo_epi16(_mm_unpackhi_epi64(va, vb), c13));
    __m128i m =
        _mm_slli_epi16(_mm_add_epi16(_mm_unpackhi_epi64(va, va), _mm_unpacklo_epi64(vb, vb)), 1);
    t = _mm_srli_epi16(_mm_add_epi16(t, eight), 4);
    m = _mm_srli_epi16(_mm_add_epi16(m, eight), 4);
    // Bytes [p0, p2, p1, p1] reordered to [p0, p1, p2].
    const __m128i out = _mm_shuffle_epi32(_mm_packus_epi16(t, m), _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 4 * x), out);
    Store4(d + 4 * x + 8, _mm_srli_si128(out, 8));
  }
  if (x < x1) ThreeQuarterRowScalar(s0, s1, fy, d, x, x1);
}

KESTROVA_AVX2_BEGIN
// Two groups per step, one in each 128-bit lane, with the lane arithmetic of the SSE2 form.
void ThreeQuarterRowAVX2(const uint8_t* s0, const uint8_t* s1, int32_t fy, uint8_t* d, int64_t x0,
                         int64_t x1) {
  int64_t x = x0;
  const int64_t head = std::min(x1, x0 + (3 - x0 % 3) % 3);
  if (x < head) {
    ThreeQuarterRowScalar(s0, s1, fy, d, x, head);
    x = head;
  }
  const __m256i z = _mm256_setzero_si256();
  const __m256i w0 = _mm256_set1_epi16(static_cast<int16_t>(3 - fy));
  const __m256i w1 = _mm256_set1_epi16(static_cast<int16_t>(1 + fy));
  const __m256i c31 = _mm256_setr_epi16(3, 3, 3, 3, 1, 1, 1, 1, 3, 3, 3, 3, 1, 1, 1, 1);
  const __m256i c13 = _mm256_setr_epi16(1, 1, 1, 1, 3, 3, 3, 3, 1, 1, 1, 1, 3, 3, 3, 3);
  const __m256i eight = _mm256_set1_epi16(8);
  // Per lane [p0, p1, p2, p1] to the six pixels of both groups back to back.
  const __m256i order = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  for (; x + 6 <= x1; x += 6) {
    const int64_t k = x / 3;
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + 16 * k));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + 16 * k));
    const __m256i va = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(a, z), w0),
                                        _mm256_mullo_epi16(_mm256_unpacklo_epi8(b, z), w1));
    const __m256i vb = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(a, z), w0),
                                        _mm256_mullo_epi16(_mm256_unpackhi_epi8(b, z), w1));
    __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi64(va, vb), c31),
                                 _mm256_mullo_epi16(_mm256_unpackhi_epi64(va, vb), c13));
    __m256i m = _mm256_slli_epi16(
        _mm256_add_epi16(_mm256_unpackhi_epi64(va, va), _mm256_unpacklo_epi64(vb, vb)), 1);
    t = _mm256_srli_epi16(_mm256_add_epi16(t, eight), 4);
    m = _mm256_srli_epi16(_mm256_add_epi16(m, eight), 4);
    const __m256i px = _mm256_shuffle_epi32(_mm256_packus_epi16(t, m), _MM_SHUFFLE(3, 1, 2, 0));
    const __m256i out = _mm256_permutevar8x32_epi32(px, order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), _mm256_castsi256_si128(out));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 4 * x + 16), _mm256_extracti128_si256(out, 1));
  }
  if (x < x1) ThreeQuarterRowSSE2(s0, s1, fy, d, x, x1);
}
KESTROVA_AVX2_END

}  // namespace kestrova::yuv::internal

#endif  // __x86_64__

#undef KESTROVA_Y_BR
#undef KESTROVA_Y_GA
#undef KESTROVA_C_BR
#undef KESTROVA_C_GA
