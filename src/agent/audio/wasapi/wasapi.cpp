#include "agent/audio/wasapi/wasapi.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "agent/audio/wasapi/pcm_internal.h"
#include "agent/audio/wasapi/wasapi_internal.h"
#include "base/format.h"
#include "base/task.h"
#include "platform/pulse/pulse.h"

namespace kestrova::wasapi {
namespace internal {

constexpr size_t kCaptureRing = 19200;   // 200 ms
constexpr size_t kPlaybackRing = 38400;  // 400 ms
constexpr base::Duration kOpenTimeout = base::seconds(10);
constexpr base::Duration kFrame = base::milliseconds(20);
constexpr base::Duration kLateReset = base::milliseconds(100);
constexpr base::Duration kLateWait = base::milliseconds(15);
constexpr size_t kHalfFrame = 960;         // frames
constexpr size_t kBacklogFrames = 5760;    // 120 ms
constexpr size_t kBacklogKeep = 3840;      // values: 40 ms
constexpr size_t kPrebufferFrames = 2880;  // 60 ms

// One running device thread and what its owner shares with it.
struct Device {
  explicit Device(size_t ring_max) : ring(ring_max) {}

  PcmRing ring;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable cv;  // any change below, and sound pushed into the ring
  bool opened = false;         // the open result is in
  base::Error open_err;
  bool dead = false;      // the device loop ended
  bool done = false;      // everything is released
  base::Error err;        // the first failure
  base::TaskGroup tasks;  // last: joins the thread before the rest goes

  void Fail(base::Error e) {
    std::lock_guard lock(mu);
    if (!err) err = std::move(e);
  }
  base::Error Failure() {
    std::lock_guard lock(mu);
    return err;
  }
  void SendOpen(base::Error e) {
    std::lock_guard lock(mu);
    opened = true;
    open_err = std::move(e);
    cv.notify_all();
  }
  void Finish(bool released) {
    std::lock_guard lock(mu);
    dead = true;
    done = done || released;
    cv.notify_all();
  }
  void Wake() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
  void WaitDone() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
};

// The no-device error, which tests as audio::ErrNoDevice.
const base::Error& NoEndpoint() {
  static const base::Error err = base::Errorf("%w: no default audio endpoint", audio::ErrNoDevice);
  return err;
}

base::Error OpenError(const char* step, const base::Error& e) {
  if (base::Is(e, audiodev::ErrNoEndpoint)) {
    return base::Errorf("wasapi: default endpoint: %v: %w", e, NoEndpoint());
  }
  return base::Errorf("wasapi: %s: %w", step, e);
}

void CaptureLoop(Device& d, audiodev::Backend& backend) {
  auto cap = backend.OpenCapture();
  if (!cap) {
    base::Error e = OpenError("initialize loopback", cap.error());
    d.Fail(e);
    d.SendOpen(e);
    d.Finish(true);
    return;
  }
  audiodev::Format f = (*cap)->format();
  SrcFormat src{f.channels, f.rate, f.bits, f.is_float};
  if (base::Error e = src.Valid()) {
    d.Fail(e);
    d.SendOpen(e);
    cap->reset();
    d.Finish(true);
    return;
  }
  d.SendOpen({});
  Resampler resampler(src);
  std::vector<uint8_t> bytes;
  std::vector<int16_t> scratch;
  while (!d.stop.load()) {
    bytes.clear();
    if (base::Error e = (*cap)->Read(bytes)) {
      d.Fail(base::Errorf("wasapi: get buffer: %w", e));
      break;
    }
    if (bytes.empty()) continue;
    scratch.clear();
    resampler.Convert(scratch, bytes);
    d.ring.Push(scratch);
    d.Wake();
  }
  d.Finish(false);
  cap->reset();
  d.Finish(true);
}

void PlaybackLoop(Device& d, audiodev::Backend& backend) {
  auto out = backend.OpenPlayback();
  if (!out) {
    base::Error e = OpenError("initialize render", out.error());
    d.Fail(e);
    d.SendOpen(e);
    d.Finish(true);
    return;
  }
  audiodev::Playback& pb = **out;
  d.SendOpen({});
  const size_t buffer = pb.BufferFrames();
  bool started = false;
  std::vector<int16_t> scratch;
  while (!d.stop.load()) {
    pb.Wait();
    base::Result<size_t> padding = pb.Padding();
    if (!padding) {
      d.Fail(base::Errorf("wasapi: padding: %w", padding.error()));
      break;
    }
    size_t held = d.ring.Frames();
    if (!started && held < kPrebufferFrames) continue;
    size_t room = buffer > *padding ? buffer - *padding : 0;
    size_t n = std::min(held, room);
    if (n == 0) {
      // Pre-buffer again only once both the queue and the device ran dry.
      started = !(held == 0 && *padding == 0);
      continue;
    }
    scratch.resize(2 * n);
    size_t got = d.ring.Pop(scratch);
    std::fill(scratch.begin() + static_cast<std::ptrdiff_t>(got), scratch.end(), 0);
    if (base::Error e = pb.Write(scratch)) {
      d.Fail(base::Errorf("wasapi: release render buffer: %w", e));
      break;
    }
    started = true;
  }
  d.Finish(false);
  out->reset();
  d.Finish(true);
}

enum class Woke { kCondition, kTimer, kCanceled };

// Waits until cond() holds (checked under d.mu), d has run out on clock, or ctx ends.
Woke WaitOn(const std::shared_ptr<Device>& d, base::Clock& clock, base::Duration dur,
            const base::Context* ctx, const std::function<bool()>& cond) {
  auto fired = std::make_shared<bool>(false);
  base::TimerPtr timer = clock.AfterFunc(dur, [d, fired] {
    std::lock_guard lock(d->mu);
    *fired = true;
    d->cv.notify_all();
  });
  base::OnDoneGuard guard;
  if (ctx != nullptr) guard = base::OnDoneGuard(*ctx, [d] { d->Wake(); });
  Woke why;
  {
    std::unique_lock lock(d->mu);
    d->cv.wait(lock, [&] { return cond() || *fired || (ctx != nullptr && ctx->Done()); });
    why = cond() ? Woke::kCondition : (*fired ? Woke::kTimer : Woke::kCanceled);
  }
  timer->Stop();
  guard.Stop();
  return why;
}

// Starts a device thread and waits for its open result; the caller holds its owner's lock.
base::Result<std::shared_ptr<Device>> Start(size_t ring, base::Clock& clock,
                                            const char* timeout_text,
                                            std::vector<std::shared_ptr<Device>>& abandoned,
                                            std::function<void(Device&)> loop) {
  std::erase_if(abandoned, [](const std::shared_ptr<Device>& d) {
    std::lock_guard lock(d->mu);
    return d->done;
  });
  auto d = std::make_shared<Device>(ring);
  Device* raw = d.get();  // the device outlives its thread: its TaskGroup joins it
  d->tasks.Go([raw, loop = std::move(loop)](const base::Context&) {
    loop(*raw);
    return base::Error();
  });
  Woke why = WaitOn(d, clock, kOpenTimeout, nullptr, [&] { return d->opened; });
  if (why != Woke::kCondition) {
    d->stop.store(true);
    abandoned.push_back(d);
    return base::Fail(base::Error::New(timeout_text));
  }
  base::Error err;
  {
    std::lock_guard lock(d->mu);
    err = d->open_err;
  }
  if (err) {
    d->WaitDone();
    return base::Fail(err);
  }
  return d;
}

void Stop(std::shared_ptr<Device> d) {
  if (!d) return;
  d->stop.store(true);
  d->WaitDone();
}

size_t Peek::CaptureFrames(Loopback& l) {
  std::lock_guard lock(l.mu_);
  return l.cap_ ? l.cap_->ring.Frames() : 0;
}

size_t Peek::PlaybackFrames(Speakers& s) {
  std::lock_guard lock(s.mu_);
  return s.out_ ? s.out_->ring.Frames() : 0;
}

}  // namespace internal

using internal::Device;

audiodev::Backend& DefaultBackend() {
  static pulse::Backend backend;
  return backend;
}

bool Available(audiodev::Backend& backend) { return backend.Available(); }

Loopback::Loopback(audiodev::Backend& backend, base::Clock& clock)
    : backend_(backend), clock_(clock) {}

Loopback::~Loopback() { base::IgnoreError(Close(), "Close always succeeds"); }

base::Error Loopback::Open() {
  std::lock_guard lock(mu_);
  if (cap_) return {};
  auto d =
      internal::Start(internal::kCaptureRing, clock_, "wasapi: opening the capture timed out",
                      abandoned_, [this](Device& dev) { internal::CaptureLoop(dev, backend_); });
  if (!d) return d.error();
  cap_ = std::move(*d);
  next_.reset();
  return {};
}

base::Error Loopback::Close() {
  std::shared_ptr<Device> d;
  {
    std::lock_guard lock(mu_);
    d = std::move(cap_);
    cap_.reset();
  }
  internal::Stop(std::move(d));
  return {};
}

base::Error Loopback::ReadFrame(const base::Context& ctx, std::span<int16_t> pcm) {
  static const base::Error not_open = base::Error::New("wasapi: capture is not open");
  std::shared_ptr<Device> d;
  {
    std::lock_guard lock(mu_);
    d = cap_;
  }
  if (!d) return not_open;
  if (pcm.size() != audio::kFrameValues) {
    return base::Errorf("wasapi: frame of %d values, want %d", pcm.size(), audio::kFrameValues);
  }
  // The device's end when it failed, or "not open" when Close stopped it meanwhile.
  auto ended = [&] {
    base::Error e = d->Failure();
    return e ? e : not_open;
  };

  base::Duration now = clock_.Monotonic();
  if (!next_ || now > *next_ + internal::kLateReset) next_ = now;
  *next_ += internal::kFrame;
  if (*next_ > now) {
    switch (internal::WaitOn(d, clock_, *next_ - now, &ctx, [&] { return d->dead; })) {
      case internal::Woke::kCondition:
        return ended();
      case internal::Woke::kCanceled:
        return ctx.Err();
      case internal::Woke::kTimer:
        break;
    }
  }
  if (d->ring.Frames() < internal::kHalfFrame) {
    internal::WaitOn(d, clock_, internal::kLateWait, nullptr,
                     [&] { return d->dead || d->ring.Frames() >= internal::kHalfFrame; });
  }
  {
    std::lock_guard lock(d->mu);
    if (d->dead) return d->err ? d->err : not_open;
  }
  size_t got = d->ring.Pop(pcm);
  std::fill(pcm.begin() + static_cast<std::ptrdiff_t>(got), pcm.end(), 0);
  if (d->ring.Frames() > internal::kBacklogFrames) d->ring.Trim(internal::kBacklogKeep);
  return {};
}

Speakers::Speakers(audiodev::Backend& backend, base::Clock& clock)
    : backend_(backend), clock_(clock) {}

Speakers::~Speakers() { base::IgnoreError(Close(), "Close always succeeds"); }

base::Error Speakers::Open() {
  std::lock_guard lock(mu_);
  if (out_) return {};
  auto d =
      internal::Start(internal::kPlaybackRing, clock_, "wasapi: opening the playback timed out",
                      abandoned_, [this](Device& dev) { internal::PlaybackLoop(dev, backend_); });
  if (!d) return d.error();
  out_ = std::move(*d);
  return {};
}

base::Error Speakers::Close() {
  std::shared_ptr<Device> d;
  {
    std::lock_guard lock(mu_);
    d = std::move(out_);
    out_.reset();
  }
  internal::Stop(std::move(d));
  return {};
}

base::Error Speakers::Write(std::span<const int16_t> pcm) {
  std::shared_ptr<Device> d;
  {
    std::lock_guard lock(mu_);
    d = out_;
  }
  if (!d) return base::Error::New("wasapi: playback is not open");
  {
    std::lock_guard lock(d->mu);
    if (d->dead) return d->err ? d->err : base::Error::New("wasapi: playback is not open");
  }
  d->ring.Push(pcm);
  return {};
}

}  // namespace kestrova::wasapi
