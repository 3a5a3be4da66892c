#include "identity/clock.h"

namespace kestrova::identity {

base::Clock& realClock() { return base::SystemClock(); }

Notification::~Notification() { Stop(); }

base::Error Notification::Wait(const base::Context& ctx) {
  std::shared_ptr<State> st = state_;
  {
    std::lock_guard lock(st->mu);
    if (st->fired) return {};
  }
  if (base::Error err = ctx.Err()) return err;
  auto ended = std::make_shared<bool>(false);
  // OnDone may run the callback at once on this thread, so no lock is held around it.
  auto reg = ctx.OnDone([st, ended] {
    std::lock_guard lock(st->mu);
    *ended = true;
    st->cv.notify_all();
  });
  std::unique_lock lock(st->mu);
  st->cv.wait(lock, [&] { return st->fired || *ended; });
  const bool fired = st->fired;
  lock.unlock();
  reg.Stop();
  return fired ? base::Error() : ctx.Err();
}

bool Notification::Fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

void Notification::Stop() {
  if (timer_) timer_->Stop();
}

std::shared_ptr<Notification> After(base::Clock& clock, base::Duration d) {
  auto n = std::make_shared<Notification>();
  n->timer_ = clock.AfterFunc(d, [st = n->state_] {
    std::lock_guard lock(st->mu);
    st->fired = true;
    st->cv.notify_all();
  });
  return n;
}

}  // namespace kestrova::identity
