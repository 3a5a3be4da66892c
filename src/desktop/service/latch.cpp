#include "desktop/service/latch.h"

#include <algorithm>

namespace kestrova::service {
namespace {

base::Duration OrDefault(base::Duration d, base::Duration def) {
  return d > base::Duration::zero() ? d : def;
}

}  // namespace

RefusalLatch::RefusalLatch(Options o)
    : hold_(OrDefault(o.Hold, base::seconds(60))),
      maxHold_(OrDefault(o.MaxHold, base::seconds(600))),
      briefHold_(OrDefault(o.BriefHold, base::seconds(60))) {}

void RefusalLatch::Refuse(base::Duration now) {
  std::lock_guard lock(mu_);
  at_ = now;
  left_ = false;
}

void RefusalLatch::Left() {
  std::lock_guard lock(mu_);
  if (at_) left_ = true;
}

void RefusalLatch::RefuseBriefly(base::Duration now) {
  std::lock_guard lock(mu_);
  const base::Duration end = now + briefHold_;
  if (!until_ || *until_ < end) until_ = end;
}

bool RefusalLatch::refusalHolds(base::Duration now) const {
  if (!at_) return false;
  const base::Duration age = now - *at_;
  return age < maxHold_ && (!left_ || age < hold_);
}

bool RefusalLatch::Blocked(base::Duration now) {
  std::lock_guard lock(mu_);
  const bool brief = until_ && now < *until_;
  if (!at_) return brief;
  if (!refusalHolds(now)) {
    at_.reset();
    left_ = false;
    return brief;
  }
  return true;
}

RefusalLatch::Retry RefusalLatch::RetryAfter(base::Duration now) const {
  std::lock_guard lock(mu_);
  Retry r;
  base::Duration end = until_.value_or(now);
  if (refusalHolds(now)) {
    end = std::max(end, *at_ + hold_);
    r.AfterEpisodeEnd = !left_;
  }
  r.Wait = std::max(end - now, base::Duration::zero());
  return r;
}

LaunchBudget::LaunchBudget(Options o)
    : burst_(o.Burst > 0 ? o.Burst : 4), every_(OrDefault(o.Every, base::seconds(15))) {}

bool LaunchBudget::Allow(base::Duration now) {
  std::lock_guard lock(mu_);
  if (!init_) {
    init_ = true;
    tokens_ = burst_;
  } else if (now > last_) {
    const double earned =
        static_cast<double>((now - last_).count()) / static_cast<double>(every_.count());
    tokens_ = std::min(burst_, tokens_ + earned);
  }
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace kestrova::service
