#include <algorithm>

#include "agent/session/pacer_internal.h"

namespace kestrova::session::internal {

int64_t filePacer::Rate() {
  const int64_t est = estimate_ ? estimate_() : 0;
  if (est <= 0) return 0;
  const double e = static_cast<double>(est);
  std::lock_guard lock(mu_);
  const base::Duration now = clock_->Monotonic();
  if (!last_ || now - *last_ > kStale) {
    rate_ = std::clamp(e / 8, static_cast<double>(kMinRate), static_cast<double>(kMaxRate));
    peak_ = e;
    last_ = now;
  } else if (now - *last_ >= kStep) {
    last_ = now;
    peak_ = std::max(e, 0.98 * peak_);
    if (e < 0.85 * peak_) {
      rate_ = std::max(rate_ / 2, static_cast<double>(kMinRate));
    } else {
      rate_ = std::min(1.25 * rate_, static_cast<double>(kMaxRate));
    }
  }
  return static_cast<int64_t>(rate_);
}

}  // namespace kestrova::session::internal
