// Keeps one duplication open for a capturer: reopens it with bounded back-off, holds off while
// the secure desktop denies access, interprets every acquisition result, and limits the
// recovery one call may do so that a caller with a deadline gets an answer in time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "agent/capture/windows/dxgi/duplication.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::dxgi {

// Counters kept for diagnosis.
struct Stats {
  int64_t Frames = 0;
  int64_t Timeouts = 0;
  int64_t AccessLost = 0;
  int64_t InvalidCall = 0;
  int64_t Opens = 0;
  int64_t OpenFailures = 0;
  int64_t ReleaseErrors = 0;
  int64_t DesktopDenied = 0;
  int64_t DeviceLost = 0;
  int64_t Unexpected = 0;
};

using openFunc = std::function<base::Result<std::unique_ptr<duplication>>(const base::Context&)>;
using sleepFunc = std::function<base::Error(const base::Context&, base::Duration)>;

// Used on one capturer's worker only; no lock.
class recoverer {
 public:
  // The capturer's settings: 6 attempts, 10 ms back-off doubling up to 500 ms, 5 s give-up.
  recoverer(openFunc open, base::Clock& clock = base::SystemClock());

  void beginCall() { opensLeft = maxAttempts; }
  base::Error ensureOpen(const base::Context& ctx);
  // A zero deadline (base::Time{}) means ensureOpen.
  base::Error ensureOpenBy(const base::Context& ctx, base::Time deadline);
  base::Error acquireBy(const base::Context& ctx, uint32_t millis, base::Time deadline);
  base::Error done();
  void drop();
  void noteDenied();
  base::Error sleepCtx(const base::Context& ctx, base::Duration d);

  bool open() const { return dup != nullptr; }

  openFunc openFn;
  std::unique_ptr<duplication> dup;
  int maxAttempts = 6;
  base::Duration backoff = std::chrono::milliseconds(10);
  base::Duration maxBackoff = std::chrono::milliseconds(500);
  sleepFunc sleep;
  Stats stats;
  base::Time retryAt{};
  base::Duration delay{};
  base::Time failingSince{};
  base::Duration giveUpAfter = std::chrono::seconds(5);
  base::Duration denyDelay{};
  bool denied = false;
  int opensLeft = 6;
  FrameInfo info;
  bool held = false;

 private:
  // The classification of an open failure: a final error, or null when it may be retried.
  base::Error classify(const base::Context& ctx, const base::Error& err);
  base::Error sleepUntil(const base::Context& ctx, base::Time deadline);

  base::Clock* clock_;
};

}  // namespace kestrova::dxgi
