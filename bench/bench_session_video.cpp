// A session's encode path at 1920×1080: one picture through the session's encoder adapter
// against the same picture through the bare encoder chain it wraps, both over the software
// encoder on one thread. The adapter adds a lock to copy the chain, an atomic swap of the QP
// hint and the report step's flag test; the ratio of the two times is the number to read.
#include <benchmark/benchmark.h>

#include <random>

#include "agent/encode/openh264/openh264.h"
#include "agent/session/video.h"

namespace {

namespace enc = kestrova::encode;
namespace oh = kestrova::openh264;
namespace yuv = kestrova::yuv;
namespace session = kestrova::session;

constexpr int64_t kW = 1920, kH = 1080;

std::unique_ptr<enc::Registry> registry() {
  auto reg = enc::NewRegistry();
  oh::Options o;
  o.Loader = oh::Loader{};
  o.Loader->Dir = "/nonexistent/kestrova-openh264";  // the distribution's library only
  o.Encoder.Threads = 1;
  if (auto err = oh::Register(*reg, std::move(o))) return nullptr;
  return reg;
}

// A desktop-like picture in which a 200×40 region changes every frame, as when typing.
struct Scene {
  std::unique_ptr<yuv::I420> pic = std::move(*yuv::NewI420(kW, kH));
  std::mt19937 rng{1};
  int frame = 0;
  Scene() {
    for (int64_t y = 0; y < kH; ++y) {
      for (int64_t x = 0; x < kW; ++x) {
        pic->Y[static_cast<size_t>(y * pic->StrideY + x)] =
            static_cast<uint8_t>(((x / 8 + y / 16) % 7) * 30 + (rng() & 7));
      }
    }
    std::fill(pic->U.begin(), pic->U.end(), 128);
    std::fill(pic->V.begin(), pic->V.end(), 128);
  }
  const yuv::I420* next() {
    const int64_t x0 = (frame * 37) % (kW - 200), y0 = (frame * 13) % (kH - 40);
    for (int64_t y = y0; y < y0 + 40; ++y) {
      for (int64_t x = x0; x < x0 + 200; ++x) {
        pic->Y[static_cast<size_t>(y * pic->StrideY + x)] = static_cast<uint8_t>(rng());
      }
    }
    ++frame;
    return pic.get();
  }
};

void BM_BareChain(benchmark::State& state) {
  auto reg = registry();
  enc::EncoderConfig cfg;
  cfg.Width = kW;
  cfg.Height = kH;
  cfg.MaxFPS = 30;
  cfg.BitrateBps = session::kEncoderStartBitrate;
  auto chain = reg ? reg->Open(kestrova::base::Context::Background(), enc::kMIMEH264, cfg)
                   : kestrova::base::Result<std::unique_ptr<enc::Chain>>();
  if (!reg || !chain) {
    state.SkipWithError("no software encoder");
    return;
  }
  Scene scene;
  for (auto _ : state) {
    auto out = (*chain)->Encode(scene.next(), false);
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  kestrova::base::IgnoreError((*chain)->Close(), "benchmark end");
}

void BM_Adapter(benchmark::State& state) {
  auto reg = registry();
  if (!reg) {
    state.SkipWithError("no software encoder");
    return;
  }
  session::encoderAdapter a(kestrova::base::Context::Background(), *reg, "balanced",
                            [](const std::string&) {});
  if (auto err = a.Reconfigure(kW, kH)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  Scene scene;
  for (auto _ : state) {
    auto out = a.encodeImage(scene.next(), false);
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(out->data());
  }
  a.Close();
}

BENCHMARK(BM_BareChain)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Adapter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
