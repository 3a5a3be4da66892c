#include "agent/rtc/delivery.h"

namespace kestrova::rtc {

onceSignal::onceSignal() {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

bool onceSignal::release() {
  {
    std::lock_guard lock(mu_);
    if (done_) return false;
    done_ = true;
  }
  cancel_();
  return true;
}

bool onceSignal::wait(const base::Context& ctx) const {
  return waitFirst({&ctx_, &ctx}) == 0 || ctx_.Done();
}

size_t waitFirst(std::initializer_list<const base::Context*> ctxs) {
  size_t i = 0;
  for (const base::Context* c : ctxs) {
    if (c->Done()) return i;
    ++i;
  }
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  auto shared = std::make_shared<Shared>();
  std::vector<base::OnDoneGuard> guards;
  guards.reserve(ctxs.size());
  for (const base::Context* c : ctxs) {
    guards.emplace_back(*c, [shared] {
      std::lock_guard lock(shared->mu);
      shared->fired = true;
      shared->cv.notify_all();
    });
  }
  {
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->fired; });
  }
  i = 0;
  for (const base::Context* c : ctxs) {
    if (c->Done()) return i;
    ++i;
  }
  return 0;  // unreachable: a guard fires only once its context has ended
}

void taskCounter::add(int n) {
  std::lock_guard lock(mu_);
  n_ += n;
}

void taskCounter::done() {
  std::lock_guard lock(mu_);
  if (--n_ <= 0) cv_.notify_all();
}

bool taskCounter::wait(const base::Context& ctx) {
  // The guard first: it may run at once, and it must be stopped after the lock is let go.
  base::OnDoneGuard wake(ctx, [this] {
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return n_ <= 0 || ctx.Done(); });
  return n_ <= 0;
}

void runFinisher(taskCounter& tasks, const onceSignal& eventsDone,
                 const std::vector<const onceSignal*>& channelsDone, onceSignal& finished) {
  const base::Context bg = base::Context::Background();
  tasks.wait(bg);
  eventsDone.wait(bg);
  for (const onceSignal* d : channelsDone) d->wait(bg);
  finished.release();
}

}  // namespace kestrova::rtc
