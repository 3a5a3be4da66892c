#include "agent/capture/windows/dxgi/fallback.h"

#include "base/format.h"
#include "base/task.h"

namespace kestrova::dxgi {

Fallback::Fallback(std::unique_ptr<capture::Capturer> primary, SecondaryOpener secondary,
                   base::Clock& clock)
    : primary_(std::move(primary)), secondary_(std::move(secondary)), clock_(&clock) {}

Fallback::~Fallback() { base::IgnoreError(Stop(), "nothing left to report to"); }

std::unique_ptr<Fallback> NewFallback(std::unique_ptr<capture::Capturer> primary,
                                      SecondaryOpener secondary, base::Clock& clock) {
  return std::make_unique<Fallback>(std::move(primary), std::move(secondary), clock);
}

bool Fallback::isFatal(const base::Error& err) {
  return !(base::Is(err, base::Canceled) || base::Is(err, base::DeadlineExceeded) ||
           base::Is(err, capture::ErrNoChange) || base::Is(err, capture::ErrDesktopSwitched) ||
           base::Is(err, capture::ErrDeviceLost));
}

base::Result<std::vector<capture::Monitor>> Fallback::Monitors() { return primary_->Monitors(); }

base::Error Fallback::Start(int i) {
  if (active_ != nullptr) {
    if (auto err = Stop()) return err;
  }
  monitor_ = i;
  base::Error perr = primary_->Start(i);
  if (!perr) {
    active_ = primary_.get();
    onFirst_ = true;
    return {};
  }
  if (base::Is(perr, capture::ErrDesktopSwitched)) return perr;
  if (auto serr = useSecondary()) return base::Errorf("%w (primary: %w)", serr, perr);
  return {};
}

base::Error Fallback::useSecondary() {
  if (active_ == primary_.get()) {
    base::IgnoreError(primary_->Stop(), "being replaced: its result no longer matters");
  }
  active_ = nullptr;
  onFirst_ = false;
  opened_.reset();
  if (!secondary_) {
    return base::Errorf("fallback: no secondary backend: %w", capture::ErrUnavailable);
  }
  base::Result<std::unique_ptr<capture::Capturer>> opened =
      base::Fail(base::Error::New("fallback: secondary opener failed"));
  if (auto panic = base::CatchPanic([&] {
        opened = secondary_();
        return base::Error{};
      })) {
    opened = base::Fail(panic);
  }
  if (!opened) return base::Errorf("fallback: open secondary backend: %w", opened.error());
  std::unique_ptr<capture::Capturer> sec = std::move(*opened);
  if (auto err = sec->Start(monitor_)) {
    base::IgnoreError(sec->Stop(), "it never started: nothing to report beyond the start error");
    return base::Errorf("fallback: start secondary backend: %w", err);
  }
  if (sink_) {
    if (auto* cs = dynamic_cast<capture::CursorSource*>(sec.get())) cs->SetCursorSink(sink_);
  }
  opened_ = std::move(sec);
  active_ = opened_.get();
  return {};
}

base::Result<capture::FramePtr> Fallback::Next(const base::Context& ctx, base::Duration timeout) {
  if (active_ == nullptr) {
    return base::Fail(base::Errorf("fallback: not started: %w", capture::ErrUnavailable));
  }
  const base::Duration t0 = clock_->Monotonic();
  auto r = active_->Next(ctx, timeout);
  if (r || !onFirst_ || !isFatal(r.error())) return r;
  const base::Error perr = r.error();
  if (auto serr = useSecondary()) {
    return base::Fail(base::Errorf("%w (primary: %w)", serr, perr));
  }
  const base::Duration remaining =
      std::max(base::Duration::zero(), timeout - (clock_->Monotonic() - t0));
  return active_->Next(ctx, remaining);
}

base::Error Fallback::Stop() {
  if (active_ == nullptr) return {};
  base::Error err = active_->Stop();
  active_ = nullptr;
  onFirst_ = false;
  opened_.reset();
  return err;
}

void Fallback::SetCursorSink(capture::CursorSink sink) {
  sink_ = sink;
  if (auto* cs = dynamic_cast<capture::CursorSource*>(primary_.get())) cs->SetCursorSink(sink);
  if (active_ != nullptr && active_ != primary_.get()) {
    if (auto* cs = dynamic_cast<capture::CursorSource*>(active_)) cs->SetCursorSink(sink);
  }
}

capture::Capabilities Fallback::Capabilities() {
  if (auto* cr = dynamic_cast<capture::CapabilityReporter*>(active_)) return cr->Capabilities();
  return {};
}

}  // namespace kestrova::dxgi
