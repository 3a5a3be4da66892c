// The software H.264 encoder on screen content: a desktop-like picture where a small region
// changes every frame (typing, a moving cursor), at 1280×720 and 1920×1080, on one thread and on
// every usable CPU (at most 16). Frames per second is the counter to read; the pipeline needs 30
// at 1920×1080.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "agent/encode/openh264/openh264.h"

namespace {

namespace enc = kestrova::encode;
namespace oh = kestrova::openh264;
namespace yuv = kestrova::yuv;

void BM_Encode(benchmark::State& state) {
  const int64_t w = state.range(0), h = state.range(1);
  const int64_t threads =
      state.range(2) == 0 ? std::min<int64_t>(oh::internal::usableCPUs(), 16) : state.range(2);
  static auto lib = oh::OpenSystemLibrary();
  if (!lib) {
    state.SkipWithError(lib.error().Text().c_str());
    return;
  }
  enc::EncoderConfig cfg;
  cfg.Width = w;
  cfg.Height = h;
  cfg.MaxFPS = 30;
  cfg.BitrateBps = 4'000'000;
  oh::EncoderOptions opt;
  opt.Threads = threads;
  auto e = oh::NewEncoder(*lib, cfg, opt);
  if (!e) {
    state.SkipWithError(e.error().Text().c_str());
    return;
  }
  auto pic = std::move(*yuv::NewI420(w, h));
  std::mt19937 rng(1);
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      pic->Y[static_cast<size_t>(y * pic->StrideY + x)] =
          static_cast<uint8_t>(((x / 8 + y / 16) % 7) * 30 + (rng() & 7));
    }
  }
  std::fill(pic->U.begin(), pic->U.end(), 128);
  std::fill(pic->V.begin(), pic->V.end(), 128);
  int frame = 0;
  for (auto _ : state) {
    // A 200×40 region changes each frame, as when typing.
    const int64_t x0 = (frame * 37) % (w - 200), y0 = (frame * 13) % (h - 40);
    for (int64_t y = y0; y < y0 + 40; ++y) {
      for (int64_t x = x0; x < x0 + 200; ++x) {
        pic->Y[static_cast<size_t>(y * pic->StrideY + x)] = static_cast<uint8_t>(rng());
      }
    }
    auto out = (*e)->Encode(pic.get(), false);
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->data());
    ++frame;
  }
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(frame), benchmark::Counter::kIsRate);
  state.counters["threads"] = static_cast<double>(threads);
  (void)(*e)->Close();
}

BENCHMARK(BM_Encode)
    ->Args({1280, 720, 1})
    ->Args({1280, 720, 0})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
