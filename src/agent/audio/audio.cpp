#include "agent/audio/audio.h"

#include <algorithm>

#include "base/format.h"
#include "base/task.h"

namespace kestrova::audio {
namespace {

constexpr base::Duration kGatePoll = base::milliseconds(100);
constexpr base::Duration kFirstBackoff = base::milliseconds(500);
constexpr base::Duration kMaxBackoff = base::seconds(30);
constexpr base::Duration kBackoffReset = base::seconds(2);
constexpr base::Duration kDefaultIdle = base::milliseconds(1500);
constexpr base::Duration kRetryAfterFailure = base::milliseconds(500);
constexpr base::Duration kIdleTick = base::milliseconds(250);

// The error Send returned, carried out of a stream so Run can hand it back unwrapped.
struct SendFailure {
  base::Error err;
};

bool Call(const std::function<bool()>& fn) {
  bool v = false;
  base::Error err = base::CatchPanicVoid([&] { v = fn(); });
  return err ? false : v;
}

void Notify(const std::function<void(bool)>& fn, bool v) {
  if (fn)
    base::IgnoreError(base::CatchPanicVoid([&] { fn(v); }), "a faulting observer changes nothing");
}

void Report(const std::function<void(base::Error)>& fn, const base::Error& err) {
  if (fn)
    base::IgnoreError(base::CatchPanicVoid([&] { fn(err); }),
                      "a faulting observer changes nothing");
}

}  // namespace

bool Sleep(const base::Context& ctx, base::Clock& clock, base::Duration d) {
  return !clock.Sleep(ctx, d);
}

base::Error Listener::Run(const base::Context& ctx) {
  base::Duration backoff = kFirstBackoff;
  for (;;) {
    if (ctx.Done()) return {};
    if (!Call(Gate)) {
      if (!Sleep(ctx, *clock, kGatePoll)) return {};
      continue;
    }
    base::Duration started = clock->Monotonic();
    base::Error err = Stream(ctx);
    if (ctx.Done()) return {};
    if (const SendFailure* sf = base::As<SendFailure>(err)) return sf->err;
    if (!err) {
      backoff = kFirstBackoff;
      continue;
    }
    Report(OnError, err);
    base::Duration wait = backoff;
    if (clock->Monotonic() - started >= kBackoffReset) wait = kFirstBackoff;
    if (!Sleep(ctx, *clock, wait)) return {};
    backoff = std::min(2 * wait, kMaxBackoff);
  }
}

base::Error Listener::Stream(const base::Context& ctx) {
  base::Result<std::unique_ptr<Source>> src = base::Fail(base::Error::New("audio: no source"));
  if (base::Error e = base::CatchPanicVoid([&] { src = NewSource(); })) src = base::Fail(e);
  if (!src) return base::Errorf("audio: create source: %w", src.error());
  base::Result<std::unique_ptr<Encoder>> enc = base::Fail(base::Error::New("audio: no encoder"));
  if (base::Error e = base::CatchPanicVoid([&] { enc = NewEncoder(); })) enc = base::Fail(e);
  if (!enc) return base::Errorf("audio: create encoder: %w", enc.error());
  Source& source = **src;
  Encoder& encoder = **enc;

  struct CloseEncoder {
    Encoder& e;
    ~CloseEncoder() { base::IgnoreError(e.Close(), "nothing to do about a failed close"); }
  } close_encoder{encoder};
  if (base::Error e = source.Open()) return base::Errorf("audio: open source: %w", e);
  struct CloseSource {
    Source& s;
    ~CloseSource() { base::IgnoreError(s.Close(), "nothing to do about a failed close"); }
  } close_source{source};
  Notify(OnState, true);
  struct StateOff {
    const std::function<void(bool)>& fn;
    ~StateOff() { Notify(fn, false); }
  } state_off{OnState};

  std::vector<int16_t> pcm(kFrameValues);
  std::vector<uint8_t> packet(kMaxPacketBytes);
  for (;;) {
    if (!Call(Gate)) return {};
    if (base::Error e = source.ReadFrame(ctx, pcm)) {
      if (ctx.Done()) return {};
      return base::Errorf("audio: read frame: %w", e);
    }
    if (!Call(Gate)) return {};
    base::Result<size_t> n = encoder.Encode(pcm, packet);
    if (!n) return base::Errorf("audio: encode: %w", n.error());
    base::Error sent;
    if (base::Error e = base::CatchPanic(
            [&] { return Send(std::span<const uint8_t>(packet.data(), *n), kFrameDuration); })) {
      sent = e;
    }
    if (sent) return base::Error::Typed(sent.Text(), SendFailure{sent});
  }
}

Speaker::~Speaker() {
  std::lock_guard lock(mu_);
  CloseLocked();
}

base::Duration Speaker::Idle() const {
  return IdleAfter > base::Duration(0) ? IdleAfter : kDefaultIdle;
}

void Speaker::Push(std::span<const uint8_t> packet) {
  if (!Call(Gate)) {
    Stop();
    return;
  }
  if (packet.empty() || packet.size() > kMaxPacketBytes) return;
  Outcome r;
  {
    std::lock_guard lock(mu_);
    r = PushLocked(packet);
  }
  if (r.err) Report(OnError, r.err);
  if (r.state >= 0) Notify(OnState, r.state == 1);
}

Speaker::Outcome Speaker::PushLocked(std::span<const uint8_t> packet) {
  Outcome r;
  if (stopped_) return r;
  base::Time now = clock->Now();
  if (!sink_) {
    if (failed_ != base::Time{} && now - failed_ < kRetryAfterFailure) return r;
    if (base::Error e = OpenLocked()) {
      failed_ = now;
      r.err = e;
      return r;
    }
    r.state = 1;
  }
  base::Result<int> n = dec_->Decode(packet, pcm_);
  if (!n || *n < 1 || *n > kMaxDecodeSamples) return r;
  last_ = now;
  if (base::Error e = sink_->Write(std::span<const int16_t>(pcm_.data(), size_t(*n) * 2))) {
    CloseLocked();
    failed_ = now;
    r.err = base::Errorf("audio: play: %w", e);
    r.state = 0;
  }
  return r;
}

base::Error Speaker::OpenLocked() {
  base::Result<std::unique_ptr<Sink>> sink = base::Fail(base::Error::New("audio: no sink"));
  if (base::Error e = base::CatchPanicVoid([&] { sink = NewSink(); })) sink = base::Fail(e);
  if (!sink) return base::Errorf("audio: create sink: %w", sink.error());
  base::Result<std::unique_ptr<Decoder>> dec = base::Fail(base::Error::New("audio: no decoder"));
  if (base::Error e = base::CatchPanicVoid([&] { dec = NewDecoder(); })) dec = base::Fail(e);
  if (!dec) return base::Errorf("audio: create decoder: %w", dec.error());
  if (base::Error e = (*sink)->Open()) {
    base::IgnoreError((*dec)->Close(), "the open failure is what matters");
    return base::Errorf("audio: open sink: %w", e);
  }
  sink_ = std::move(*sink);
  dec_ = std::move(*dec);
  if (pcm_.empty()) pcm_.resize(kMaxDecodeValues);
  return {};
}

void Speaker::CloseLocked() {
  if (sink_)
    base::IgnoreError(sink_->Close(), "closing is best effort; the output is gone either way");
  if (dec_) base::IgnoreError(dec_->Close(), "best effort, as the sink above");
  sink_.reset();
  dec_.reset();
}

void Speaker::Stop() {
  bool was_open;
  {
    std::lock_guard lock(mu_);
    was_open = sink_ != nullptr;
    CloseLocked();
  }
  if (was_open) Notify(OnState, false);
}

void Speaker::Run(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    stopped_ = false;
  }
  // Ticks fall on a fixed grid from the start, however late this task wakes for one.
  base::Duration next = clock->Monotonic();
  for (;;) {
    base::Duration now = clock->Monotonic();
    while (next <= now) next += kIdleTick;
    if (!Sleep(ctx, *clock, next - now)) break;
    bool due;
    {
      std::lock_guard lock(mu_);
      due = sink_ && clock->Now() - last_ >= Idle();
    }
    if (due) Stop();
  }
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  Stop();
}

}  // namespace kestrova::audio
