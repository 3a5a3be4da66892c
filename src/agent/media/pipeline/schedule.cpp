#include <algorithm>

#include "agent/media/pipeline/pipeline_internal.h"

namespace kestrova::pipeline::internal {

void idrLimiter::sent(base::Time t) {
  last_ = t;
  sentAny_ = true;
  pending_ = false;
  notUntil_.reset();
}

void idrLimiter::retryAfter(base::Time t, base::Duration d) {
  pending_ = true;
  notUntil_ = t + d;
}

std::optional<base::Time> idrLimiter::readyAt() const {
  if (!pending_) return std::nullopt;
  const base::Time base = sentAny_ ? last_ + interval_ : base::Time{};
  return notUntil_ ? std::max(base, *notUntil_) : base;
}

bool idrLimiter::ready(base::Time now) const {
  const auto at = readyAt();
  return at && now >= *at;
}

void keyframeDebt(idrLimiter& l, FrameKind kind, base::Time t) {
  if (kind == FrameKind::Keyframe) {
    l.retryIDR(t);
  } else {
    l.retryAfter(t, base::milliseconds(1));
  }
}

idleSchedule::due idleSchedule::next(bool refinePossible, base::Duration frameInterval) const {
  if (!hasFrame_) return due{base::Time{}, FrameKind::Heartbeat, false};
  const base::Time beat = lastSent_ + heartbeat_;
  if (refinePossible && refined_ < refineFrames_) {
    const base::Time refine =
        refined_ > 0 ? lastRefine_ + frameInterval : lastChange_ + refineDelay_;
    if (refine <= beat) return due{refine, FrameKind::Refine, true};
  }
  return due{beat, FrameKind::Heartbeat, true};
}

base::Duration backoff::next() {
  spent_ = true;
  cur_ = cur_ == base::Duration{0} ? base_ : std::min(2 * cur_, max_);
  return cur_;
}

bool backoff::immediate() {
  if (spent_ || cur_ > base::Duration{0}) return false;
  spent_ = true;
  return true;
}

std::pair<base::Duration, base::Time> sampleDuration(std::optional<base::Time> last, base::Time now,
                                                     base::Duration frameInterval) {
  if (!last) return {std::max(frameInterval, kMinSampleDuration), now};
  const base::Duration d = std::max(now - *last, kMinSampleDuration);
  return {d, *last + d};
}

}  // namespace kestrova::pipeline::internal
