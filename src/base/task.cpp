#include "base/task.h"

#include <exception>

#include "base/format.h"

namespace kestrova::base {

Error CatchPanic(const std::function<Error()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return Errorf("panic: %s", e.what());
  } catch (...) {
    return Error::New("panic: unknown exception");
  }
}

Error CatchPanicVoid(const std::function<void()>& fn) {
  return CatchPanic([&] {
    fn();
    return Error();
  });
}

TaskGroup::TaskGroup(const Context& parent) {
  auto [ctx, cancel] = WithCancelCause(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() {
  Cancel();
  Wait();
}

void TaskGroup::Go(std::function<Error(const Context&)> fn) {
  std::lock_guard lock(mu_);
  threads_.emplace_back([this, fn = std::move(fn)] {
    Error err = CatchPanic([&] { return fn(ctx_); });
    if (err) {
      {
        std::lock_guard lock(mu_);
        if (!first_) first_ = err;
      }
      cancel_(err);
    }
  });
}

Error TaskGroup::Wait() {
  for (;;) {
    std::vector<std::jthread> batch;
    {
      std::lock_guard lock(mu_);
      if (threads_.empty()) break;
      batch.swap(threads_);
    }
    for (auto& t : batch) {
      if (t.joinable()) t.join();
    }
  }
  std::lock_guard lock(mu_);
  return first_;
}

}  // namespace kestrova::base
