// Capturing one 1920×1080 monitor with its dirty list, side by side with bare shared-memory grabs
// of the same screen. Compare the ratios, not the times:
//   CaptureSmallChange / BareGrab:        a 64×64 change, delivered as a pool frame with its
//                                          dirty list (only changed rows are copied);
//   CaptureFullChange  / BareGrabAndPack: a whole-screen change, against a grab plus packing
//                                          into tight opaque BGRA.
// Runs against DISPLAY when set, else against a private display server it starts itself.
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/capture/windows/dxgi/capturer.h"
#include "platform/x11/testwindow.h"

// Last: Xlib's macros (CursorShape, None, Bool...) would clash with the program's names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

namespace {

using kestrova::base::Context;
namespace dxgi = kestrova::dxgi;
namespace x11 = kestrova::x11;

constexpr int kW = 1920, kH = 1080;

// The anchor: one XShmGetImage of the whole screen, set up as a careful client would.
struct BareShm {
  Display* dpy = nullptr;
  XShmSegmentInfo info{};
  XImage* img = nullptr;
  BareShm() {
    dpy = XOpenDisplay(nullptr);
    const int s = DefaultScreen(dpy);
    img = XShmCreateImage(dpy, DefaultVisual(dpy, s), DefaultDepth(dpy, s), ZPixmap, nullptr, &info,
                          kW, kH);
    info.shmid =
        shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * kH, IPC_CREAT | 0600);
    info.shmaddr = img->data = static_cast<char*>(shmat(info.shmid, nullptr, 0));
    info.readOnly = False;
    XShmAttach(dpy, &info);
    XSync(dpy, False);
    shmctl(info.shmid, IPC_RMID, nullptr);
  }
  ~BareShm() {
    XShmDetach(dpy, &info);
    XDestroyImage(img);
    shmdt(info.shmaddr);
    XCloseDisplay(dpy);
  }
  void Grab() { XShmGetImage(dpy, DefaultRootWindow(dpy), img, 0, 0, AllPlanes); }
};

void BM_BareGrab(benchmark::State& state) {
  BareShm shm;
  for (auto _ : state) {
    shm.Grab();
    benchmark::DoNotOptimize(shm.img->data[0]);
  }
}
BENCHMARK(BM_BareGrab)->Unit(benchmark::kMicrosecond);

void BM_BareGrabAndPack(benchmark::State& state) {
  BareShm shm;
  std::vector<uint32_t> out(static_cast<size_t>(kW) * kH);
  for (auto _ : state) {
    shm.Grab();
    for (int y = 0; y < kH; y++) {
      const auto* in = reinterpret_cast<const uint32_t*>(
          shm.img->data + static_cast<size_t>(y) * shm.img->bytes_per_line);
      uint32_t* o = out.data() + static_cast<size_t>(y) * kW;
      for (int x = 0; x < kW; x++) o[x] = in[x] | 0xFF000000u;
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BareGrabAndPack)->Unit(benchmark::kMicrosecond);

// Draws into a full-screen window (timing paused), then takes the frame that carries it.
void Capture(benchmark::State& state, bool full) {
  auto win = x11::TestWindow::Open(0, 0, kW, kH);
  if (!win) {
    state.SkipWithError("no test window");
    return;
  }
  (*win)->MovePointer(kW - 1, kH - 1);
  auto cap = dxgi::New(dxgi::Options{});
  if (auto err = cap->Start(0)) {
    state.SkipWithError(err.Text().c_str());
    return;
  }
  // Drain the first whole frame and the window's mapping.
  for (int i = 0; i < 5; i++) (void)cap->Next(Context::Background(), std::chrono::milliseconds(50));
  uint32_t colour = 0x102030;
  int64_t dirty_rects = 0, frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    colour ^= 0x00FF00;
    const int x = static_cast<int>((frames * 97) % (kW - 64)),
              y = static_cast<int>((frames * 53) % (kH - 64));
    if (full) {
      (*win)->Fill(0, 0, kW, kH, colour);
    } else {
      (*win)->Fill(x, y, 64, 64, colour);
    }
    state.ResumeTiming();
    auto f = cap->Next(Context::Background(), std::chrono::milliseconds(200));
    if (!f) {
      state.SkipWithError(f.error().Text().c_str());
      break;
    }
    dirty_rects += static_cast<int64_t>((*f)->Dirty.size());
    frames++;
  }
  state.counters["dirty_per_frame"] = frames ? static_cast<double>(dirty_rects) / frames : 0;
  (void)cap->Stop();
}

void BM_CaptureSmallChange(benchmark::State& state) { Capture(state, false); }
BENCHMARK(BM_CaptureSmallChange)->Unit(benchmark::kMicrosecond);

void BM_CaptureFullChange(benchmark::State& state) { Capture(state, true); }
BENCHMARK(BM_CaptureFullChange)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<x11::PrivateXServer> server;
  if (std::getenv("DISPLAY") == nullptr) {
    setenv("KESTROVA_SOURCE_DIR", KESTROVA_SOURCE_DIR, 0);
    auto s = x11::PrivateXServer::Start();
    if (!s) {
      std::fprintf(stderr, "bench_capture: %s\n", s.error().Text().c_str());
      return 1;
    }
    server = std::move(*s);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
