#include "base/signal.h"

#include <optional>

namespace kestrova::base {

Signal::Signal() : s_(std::make_shared<State>()) {}

void Signal::Notify() {
  std::lock_guard lock(s_->mu);
  s_->set = true;
  s_->cv.notify_one();
}

bool Signal::TryTake() {
  std::lock_guard lock(s_->mu);
  bool was = s_->set;
  s_->set = false;
  return was;
}

bool Signal::Wait(const Context& ctx) {
  std::optional<Context::Registration> reg;
  std::unique_lock lock(s_->mu);
  for (;;) {
    if (s_->set) {
      s_->set = false;
      return true;
    }
    if (ctx.Done()) return false;
    if (!reg) {
      lock.unlock();
      reg.emplace(ctx.OnDone([s = s_] {
        std::lock_guard l(s->mu);
        s->cv.notify_all();
      }));
      lock.lock();
      continue;
    }
    s_->cv.wait(lock);
  }
}

}  // namespace kestrova::base
