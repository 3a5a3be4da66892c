#include "agent/capture/windows/dxgi/recoverer.h"

#include <algorithm>

#include "base/format.h"

namespace kestrova::dxgi {

namespace {
base::Duration RoundMs(base::Duration d) {
  return std::chrono::round<std::chrono::milliseconds>(d);
}
}  // namespace

recoverer::recoverer(openFunc open, base::Clock& clock) : openFn(std::move(open)), clock_(&clock) {
  sleep = [this](const base::Context& ctx, base::Duration d) { return sleepCtx(ctx, d); };
}

base::Error recoverer::sleepCtx(const base::Context& ctx, base::Duration d) {
  return clock_->Sleep(ctx, d);
}

void recoverer::noteDenied() {
  denyDelay = std::clamp<base::Duration>(2 * denyDelay, std::chrono::milliseconds(100),
                                         std::chrono::seconds(2));
  retryAt = clock_->Now() + denyDelay;
  denied = true;
  delay = {};
  failingSince = {};
}

base::Error recoverer::classify(const base::Context& ctx, const base::Error& err) {
  stats.OpenFailures++;
  if (MatchesHRESULT(err, E_ACCESSDENIED)) {
    stats.DesktopDenied++;
    noteDenied();
    return base::Errorf("%w: %w", capture::ErrDesktopSwitched, err);
  }
  if ((base::Is(err, capture::ErrUnavailable) && !base::Is(err, ErrRetryable)) ||
      base::Is(err, capture::ErrDeviceLost)) {
    return err;
  }
  if (ctx.Done()) return base::Errorf("dxgi: open duplication: %w", ctx.Err());
  return {};
}

base::Error recoverer::ensureOpen(const base::Context& ctx) {
  if (dup) return {};
  base::Duration b = backoff;
  base::Error last;
  for (int attempt = 1; attempt <= maxAttempts; attempt++) {
    auto d = openFn(ctx);
    if (d) {
      dup = std::move(*d);
      stats.Opens++;
      return {};
    }
    last = d.error();
    if (auto final = classify(ctx, last)) return final;
    if (attempt == maxAttempts) break;
    if (auto err = sleep(ctx, b)) return base::Errorf("dxgi: open duplication backoff: %w", err);
    b = std::min(2 * b, maxBackoff);
  }
  return base::Errorf("dxgi: open duplication failed after %d attempts: %w", maxAttempts, last);
}

base::Error recoverer::sleepUntil(const base::Context& ctx, base::Time deadline) {
  const base::Duration left = deadline - clock_->Now();
  if (left <= base::Duration::zero()) return {};
  return sleep(ctx, left);
}

base::Error recoverer::ensureOpenBy(const base::Context& ctx, base::Time deadline) {
  if (dup) return {};
  if (deadline == base::Time{}) return ensureOpen(ctx);
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    const base::Time now = clock_->Now();
    const base::Duration wait = retryAt - now;
    if (wait > base::Duration::zero()) {
      if (deadline - now < wait) {
        if (auto err = sleepUntil(ctx, deadline)) return err;
        if (!denied) return capture::ErrNoChange;
        return base::Errorf("%w: secure desktop, next attempt in %v", capture::ErrDesktopSwitched,
                            RoundMs(wait));
      }
      if (auto err = sleep(ctx, wait)) return err;
    }
    if (opensLeft <= 0) {
      if (auto err = sleepUntil(ctx, deadline)) return err;
      return capture::ErrNoChange;
    }
    auto d = openFn(ctx);
    if (d) {
      dup = std::move(*d);
      stats.Opens++;
      delay = {};
      failingSince = {};
      denied = false;
      return {};
    }
    if (auto final = classify(ctx, d.error())) return final;
    opensLeft--;
    const base::Time t = clock_->Now();
    if (failingSince != base::Time{} && t - failingSince >= giveUpAfter) {
      return base::Errorf("dxgi: open duplication kept failing for %v: %w: %w",
                          RoundMs(t - failingSince), capture::ErrUnavailable, d.error());
    }
    if (failingSince == base::Time{}) failingSince = t;
    delay = std::min(std::max(2 * delay, backoff), maxBackoff);
    retryAt = t + delay;
    denied = false;
  }
}

base::Error recoverer::acquireBy(const base::Context& ctx, uint32_t millis, base::Time deadline) {
  int recoveries = 0;
  int invalid_calls = 0;
  for (;;) {
    if (auto err = ensureOpenBy(ctx, deadline)) return err;
    HRESULT r;
    if (dup->wakeable()) {
      // The end of ctx ends the wait at once; the guard's stop waits out a wake in flight, so
      // the duplication outlives it.
      duplication* d = dup.get();
      base::OnDoneGuard woken(ctx, [d] { d->wake(); });
      r = dup->acquireNextFrame(millis, info);
    } else {
      r = dup->acquireNextFrame(millis, info);
    }
    switch (r) {
      case S_OK:
        stats.Frames++;
        held = true;
        denyDelay = {};
        return {};
      case E_ACCESSDENIED:
        stats.DesktopDenied++;
        drop();
        noteDenied();
        return base::Errorf("%w: AcquireNextFrame: %w", capture::ErrDesktopSwitched,
                            HRESULTError(r));
      case DXGI_ERROR_INVALID_CALL:
        stats.InvalidCall++;
        if (++invalid_calls == 1) {
          // A frame was still held: hand it back and try again on the same duplication.
          held = false;
          (void)dup->releaseFrame();  // not an error: its result does not change what happens next
        } else {
          drop();
        }
        break;
      case DXGI_ERROR_DEVICE_REMOVED:
      case DXGI_ERROR_DEVICE_RESET:
        stats.DeviceLost++;
        drop();
        return base::Errorf("%w: AcquireNextFrame: %w", capture::ErrDeviceLost, HRESULTError(r));
      case DXGI_ERROR_ACCESS_LOST:
        stats.AccessLost++;
        drop();
        break;
      case DXGI_ERROR_WAIT_TIMEOUT:
        stats.Timeouts++;
        return capture::ErrNoChange;
      default:
        stats.Unexpected++;
        drop();
        return base::Errorf("dxgi: AcquireNextFrame: %w", HRESULTError(r));
    }
    if (recoveries + 1 > maxAttempts) {
      return base::Errorf("dxgi: gave up after %d recoveries in one call: %w", recoveries,
                          HRESULTError(r));
    }
    if (ctx.Done()) return ctx.Err();
    recoveries++;
  }
}

base::Error recoverer::done() {
  if (held && dup) {
    held = false;
    const HRESULT r = dup->releaseFrame();
    if (r == S_OK) return {};
    stats.ReleaseErrors++;
    drop();
    if (r == DXGI_ERROR_ACCESS_LOST) {
      stats.AccessLost++;
      return {};
    }
    if (deviceLost(r)) {
      stats.DeviceLost++;
      return base::Errorf("%w: ReleaseFrame: %w", capture::ErrDeviceLost, HRESULTError(r));
    }
    if (r == E_ACCESSDENIED) {
      stats.DesktopDenied++;
      noteDenied();
      return base::Errorf("%w: ReleaseFrame: %w", capture::ErrDesktopSwitched, HRESULTError(r));
    }
    return {};
  }
  held = false;
  return {};
}

void recoverer::drop() {
  held = false;
  dup.reset();
}

}  // namespace kestrova::dxgi
