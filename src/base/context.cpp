#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kestrova::base {

const Error Canceled = Error::New("context canceled");
const Error DeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancellable = true;
  bool done = false;
  Error err;
  Error cause;
  std::optional<Time> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Our registration with the parent, dropped when we end first.
  Registration parent_reg;
  TimerPtr timer;
  // Values: this node's own value, if any, then the parent's chain.
  std::shared_ptr<State> value_parent;
  std::optional<std::type_index> value_type;
  std::shared_ptr<const void> value;

  void Cancel(Error e, Error c) {
    std::map<uint64_t, std::function<void()>> cbs;
    TimerPtr t;
    Registration reg;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = std::move(e);
      cause = c ? std::move(c) : err;
      cbs.swap(callbacks);
      t = std::move(timer);
      reg = std::move(parent_reg);
      cv.notify_all();
    }
    if (t) t->Stop();
    reg.Stop();
    for (auto& [id, fn] : cbs) fn();
  }
};

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

bool Context::Registration::Stop() {
  if (!state_) return false;
  bool removed;
  {
    std::lock_guard lock(state_->mu);
    removed = state_->callbacks.erase(id_) > 0;
  }
  state_.reset();
  id_ = 0;
  return removed;
}

Context::Context() = default;

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

Error Context::Cause() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Time> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  if (!state_) {
    // Never ends: block forever, as waiting on a background context does.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::WaitFor(Duration timeout) const {
  if (!state_ || !state_->cancellable) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->done; });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (!state_ || !state_->cancellable) return reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

const void* Context::FindValue(std::type_index type) const {
  for (State* s = state_.get(); s != nullptr; s = s->value_parent.get()) {
    if (s->value_type && *s->value_type == type) return s->value.get();
  }
  return nullptr;
}

struct ContextFactory {
  static Context Make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
};

namespace {

std::shared_ptr<Context::State> NewChild(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->value_parent = parent.state();
  s->deadline = parent.Deadline();
  std::weak_ptr<Context::State> weak = s;
  std::weak_ptr<Context::State> weak_parent = parent.state();
  Context::Registration reg = parent.OnDone([weak, weak_parent] {
    auto child = weak.lock();
    auto p = weak_parent.lock();
    if (!child || !p) return;
    Error err, cause;
    {
      std::lock_guard lock(p->mu);
      err = p->err;
      cause = p->cause;
    }
    child->Cancel(err, cause);
  });
  std::lock_guard lock(s->mu);
  if (!s->done) s->parent_reg = std::move(reg);
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent);
  return {ContextFactory::Make(s), [s] { s->Cancel(Canceled, Error()); }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto s = NewChild(parent);
  return {ContextFactory::Make(s), [s](Error cause) { s->Cancel(Canceled, std::move(cause)); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock, Time deadline) {
  auto parent_deadline = parent.Deadline();
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel(parent);
  auto s = NewChild(parent);
  {
    std::lock_guard lock(s->mu);
    s->deadline = deadline;
  }
  Duration left = deadline - clock.Now();
  if (left <= Duration::zero()) {
    s->Cancel(DeadlineExceeded, Error());
  } else {
    std::weak_ptr<Context::State> weak = s;
    TimerPtr t = clock.AfterFunc(left, [weak] {
      if (auto st = weak.lock()) st->Cancel(DeadlineExceeded, Error());
    });
    std::lock_guard lock(s->mu);
    if (s->done) {
      t->Stop();
    } else {
      s->timer = std::move(t);
    }
  }
  return {ContextFactory::Make(s), [s] { s->Cancel(Canceled, Error()); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration d) {
  return WithDeadline(parent, clock, clock.Now() + d);
}

Context WithoutCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->cancellable = false;
  s->value_parent = parent.state();
  return ContextFactory::Make(s);
}

namespace context_detail {
Context WithValueErased(const Context& parent, std::type_index type,
                        std::shared_ptr<const void> v) {
  std::shared_ptr<Context::State> s;
  if (!parent.state() || !parent.state()->cancellable) {
    s = std::make_shared<Context::State>();
    s->cancellable = false;
    s->value_parent = parent.state();
  } else {
    s = NewChild(parent);
  }
  s->value_type = type;
  s->value = std::move(v);
  return ContextFactory::Make(s);
}
}  // namespace context_detail

struct OnDoneGuard::State {
  std::mutex mu;
  bool stopped = false;
  bool started = false;
  std::function<void()> fn;
};

OnDoneGuard::OnDoneGuard(const Context& ctx, std::function<void()> fn)
    : state_(std::make_shared<State>()) {
  state_->fn = std::move(fn);
  reg_ = ctx.OnDone([s = state_] {
    std::lock_guard lock(s->mu);
    if (s->stopped) return;
    s->started = true;
    s->fn();
  });
}

OnDoneGuard& OnDoneGuard::operator=(OnDoneGuard&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    reg_ = std::move(other.reg_);
  }
  return *this;
}

bool OnDoneGuard::Stop() {
  reg_.Stop();
  if (!state_) return false;
  // Held here so the lock below never outlives its mutex: this may be the last reference.
  std::shared_ptr<State> s = std::move(state_);
  std::lock_guard lock(s->mu);  // waits for a call in progress
  s->stopped = true;
  bool started = s->started;
  s->fn = nullptr;
  return !started;
}

}  // namespace kestrova::base
