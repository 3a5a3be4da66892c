// BGRA to I420 conversion and downscaling of a 1920×1080 picture, side by side with the anchor
// library's ARGB to I420 conversion of the same buffer. Compare the ratios, not the times:
//   full/single:  Convert of the whole picture on the caller alone, against ARGBToI420;
//   dirty10:      a dirty update covering a tenth of the picture, against the full conversion.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <random>
#include <vector>

#include "agent/media/yuv/kernels.h"
#include "agent/media/yuv/yuv.h"

namespace {

using kestrova::capture::Rect;
namespace yuv = kestrova::yuv;

constexpr int64_t kW = 1920, kH = 1080;

struct Fixture {
  yuv::BGRA src;
  std::unique_ptr<yuv::I420> dst;

  Fixture() {
    src = *yuv::NewBGRA(kW, kH);
    dst = std::move(*yuv::NewI420(kW, kH));
    std::mt19937 rng(1);
    // A desktop-like picture: flat areas with some noise, so nothing is trivially cached.
    for (size_t i = 0; i < src.Pix.size(); ++i) {
      src.Pix[i] = static_cast<uint8_t>((i / 4096) * 37 + (rng() & 15));
    }
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// A 640×324 rectangle: 10 % of the picture's pixels (10.3 % of its macroblocks).
const Rect kTenth[] = {{640, 384, 1280, 708}};

void ConvertWith(benchmark::State& state, int64_t workers, yuv::internal::Kernels k,
                 std::span<const Rect> dirty) {
  Fixture& f = Shared();
  auto conv = yuv::NewConverterWith(workers, k);
  if (!conv) {
    state.SkipWithError("kernel set not supported on this processor");
    return;
  }
  for (auto _ : state) {
    if (conv->Convert(f.dst.get(), f.src, dirty)) state.SkipWithError("convert failed");
    benchmark::DoNotOptimize(f.dst->Y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}

void BM_Anchor_ARGBToI420(benchmark::State& state) {
  Fixture& f = Shared();
  yuv::I420& d = *f.dst;
  for (auto _ : state) {
    libyuv::ARGBToI420(f.src.Pix.data(), static_cast<int>(f.src.Stride), d.Y.data(),
                       static_cast<int>(d.StrideY), d.U.data(), static_cast<int>(d.StrideC),
                       d.V.data(), static_cast<int>(d.StrideC), kW, kH);
    benchmark::DoNotOptimize(d.Y.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}

void BM_Convert_Full_Single(benchmark::State& state) {
  ConvertWith(state, 1, yuv::internal::Kernels::kBest, {});
}
void BM_Convert_Dirty10_Single(benchmark::State& state) {
  ConvertWith(state, 1, yuv::internal::Kernels::kBest, kTenth);
}
void BM_Convert_Full_AllWorkers(benchmark::State& state) {
  ConvertWith(state, 0, yuv::internal::Kernels::kBest, {});
}
void BM_Convert_Dirty10_AllWorkers(benchmark::State& state) {
  ConvertWith(state, 0, yuv::internal::Kernels::kBest, kTenth);
}
void BM_Convert_Full_Single_AVX2(benchmark::State& state) {
  ConvertWith(state, 1, yuv::internal::Kernels::kAVX2, {});
}
void BM_Convert_Full_Single_SSE2(benchmark::State& state) {
  ConvertWith(state, 1, yuv::internal::Kernels::kSSE2, {});
}
void BM_Convert_Full_Single_Scalar(benchmark::State& state) {
  ConvertWith(state, 1, yuv::internal::Kernels::kScalar, {});
}

void ScaleBy(benchmark::State& state, double factor) {
  Fixture& f = Shared();
  const yuv::ScaledDims d = yuv::ScaledSize(kW, kH, factor);
  yuv::BGRA dst = *yuv::NewBGRA(d.W, d.H);
  auto conv = yuv::NewConverter(1);
  for (auto _ : state) {
    if (conv->Scale(dst, f.src, factor)) state.SkipWithError("scale failed");
    benchmark::DoNotOptimize(dst.Pix.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kW * kH);
}
void BM_Scale_Half_Single(benchmark::State& state) { ScaleBy(state, 0.5); }
void BM_Scale_ThreeQuarter_Single(benchmark::State& state) { ScaleBy(state, 0.75); }

BENCHMARK(BM_Anchor_ARGBToI420)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Convert_Full_Single)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Convert_Dirty10_Single)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Convert_Full_AllWorkers)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Convert_Dirty10_AllWorkers)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Convert_Full_Single_AVX2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Convert_Full_Single_SSE2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Convert_Full_Single_Scalar)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scale_Half_Single)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Scale_ThreeQuarter_Single)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
