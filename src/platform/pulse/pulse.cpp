#include "platform/pulse/pulse.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/format.h"

namespace kestrova::pulse {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kFrameBytes = 4;
constexpr size_t kReadBytes = kRate / 200 * kFrameBytes;    // 5 ms
constexpr uint32_t kFragBytes = kRate / 100 * kFrameBytes;  // 10 ms: prompt monitor chunks
constexpr size_t kBufferFrames = kRate / 5;                 // 200 ms
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr const char* kClientName = "kestrova";

base::Error PulseError(const char* step, int code) {
  base::Error err = base::Errorf("pulse: %s: %s", step, pa_strerror(code));
  // Without a server there is no output device either.
  if (code == PA_ERR_NOENTITY || code == PA_ERR_CONNECTIONREFUSED) {
    return base::Errorf("pulse: %s: %s: %w", step, pa_strerror(code), audiodev::ErrNoEndpoint);
  }
  return err;
}

pa_sample_spec Spec() {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = kRate;
  spec.channels = 2;
  return spec;
}

class Capture final : public audiodev::Capture {
 public:
  explicit Capture(pa_simple* s) : s_(s) {}
  ~Capture() override { pa_simple_free(s_); }
  audiodev::Format format() const override { return {}; }
  base::Error Read(std::vector<uint8_t>& out) override {
    size_t at = out.size();
    out.resize(at + kReadBytes);
    int code = 0;
    if (pa_simple_read(s_, out.data() + at, kReadBytes, &code) < 0) {
      out.resize(at);
      return PulseError("read", code);
    }
    return {};
  }

 private:
  pa_simple* s_;
};

class Playback final : public audiodev::Playback {
 public:
  explicit Playback(pa_simple* s) : s_(s) {}
  ~Playback() override { pa_simple_free(s_); }
  size_t BufferFrames() const override { return kBufferFrames; }
  base::Result<size_t> Padding() override {
    int code = 0;
    pa_usec_t usec = pa_simple_get_latency(s_, &code);
    if (usec == static_cast<pa_usec_t>(-1)) return base::Fail(PulseError("latency", code));
    return static_cast<size_t>(usec * kRate / 1'000'000);
  }
  base::Error Write(std::span<const int16_t> pcm) override {
    int code = 0;
    if (pa_simple_write(s_, pcm.data(), pcm.size_bytes(), &code) < 0) {
      return PulseError("write", code);
    }
    return {};
  }
  // The server has no period to wait for here; a short sleep paces the refills.
  void Wait() override { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

 private:
  pa_simple* s_;
};

// The answers of the introspection calls in Available.
struct Probe {
  std::string default_sink;
  bool info_done = false;
  bool sink_found = false;
  bool sink_done = false;
};

}  // namespace

bool Backend::Available() {
  pa_mainloop* ml = pa_mainloop_new();
  if (ml == nullptr) return false;
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(ml), kClientName);
  bool ok = false;
  Probe probe;
  auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  // Runs the loop in short turns until done() or the deadline.
  auto run_until = [&](auto done) {
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      if (pa_mainloop_prepare(ml, 100'000) < 0 || pa_mainloop_poll(ml) < 0 ||
          pa_mainloop_dispatch(ml) < 0) {
        return false;
      }
    }
    return true;
  };
  if (ctx != nullptr && pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    bool ready = run_until([&] {
      pa_context_state_t st = pa_context_get_state(ctx);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (ready && pa_context_get_state(ctx) == PA_CONTEXT_READY) {
      pa_operation* op = pa_context_get_server_info(
          ctx,
          [](pa_context*, const pa_server_info* info, void* user) {
            auto* p = static_cast<Probe*>(user);
            if (info != nullptr && info->default_sink_name != nullptr) {
              p->default_sink = info->default_sink_name;
            }
            p->info_done = true;
          },
          &probe);
      if (op != nullptr) {
        bool answered = run_until(
            [&] { return probe.info_done || pa_context_get_state(ctx) != PA_CONTEXT_READY; });
        pa_operation_unref(op);
        if (answered && probe.info_done && !probe.default_sink.empty()) {
          op = pa_context_get_sink_info_by_name(
              ctx, probe.default_sink.c_str(),
              [](pa_context*, const pa_sink_info* info, int eol, void* user) {
                auto* p = static_cast<Probe*>(user);
                if (eol == 0 && info != nullptr) p->sink_found = true;
                if (eol != 0) p->sink_done = true;
              },
              &probe);
          if (op != nullptr) {
            run_until(
                [&] { return probe.sink_done || pa_context_get_state(ctx) != PA_CONTEXT_READY; });
            pa_operation_unref(op);
            ok = probe.sink_found;
          }
        }
      }
    }
    pa_context_disconnect(ctx);
  }
  if (ctx != nullptr) pa_context_unref(ctx);
  pa_mainloop_free(ml);
  return ok;
}

base::Result<std::unique_ptr<audiodev::Capture>> Backend::OpenCapture() {
  pa_sample_spec spec = Spec();
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = kFragBytes;
  int code = 0;
  pa_simple* s = pa_simple_new(nullptr, kClientName, PA_STREAM_RECORD, "@DEFAULT_MONITOR@",
                               "loopback", &spec, nullptr, &attr, &code);
  if (s == nullptr) return base::Fail(PulseError("record the default sink's monitor", code));
  return std::unique_ptr<audiodev::Capture>(std::make_unique<Capture>(s));
}

base::Result<std::unique_ptr<audiodev::Playback>> Backend::OpenPlayback() {
  pa_sample_spec spec = Spec();
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(kBufferFrames * kFrameBytes);
  // The caller pre-buffers; the server waits for one frame after running dry. (Without any,
  // an underrun moves the read position past what is written next, which is then skipped.)
  attr.prebuf = static_cast<uint32_t>(kRate / 50 * kFrameBytes);
  attr.minreq = static_cast<uint32_t>(-1);
  int code = 0;
  pa_simple* s = pa_simple_new(nullptr, kClientName, PA_STREAM_PLAYBACK, "@DEFAULT_SINK@",
                               "playback", &spec, nullptr, &attr, &code);
  if (s == nullptr) return base::Fail(PulseError("play on the default sink", code));
  return std::unique_ptr<audiodev::Playback>(std::make_unique<Playback>(s));
}

}  // namespace kestrova::pulse
