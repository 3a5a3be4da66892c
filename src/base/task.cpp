#include "base/task.h"

#include <exception>
#include <utility>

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
  IgnoreError(Wait(), "a caller that wants the first error calls Wait itself");
}

void TaskGroup::Go(std::function<Error(const Context&)> fn) {
  std::lock_guard lock(mu_);
  // A finished task's thread no longer takes mu_, so joining it here cannot wait on us.
  std::erase_if(threads_, [](Running& r) {
    if (!r.done->load(std::memory_order_acquire)) return false;
    if (r.thread.joinable()) r.thread.join();
    return true;
  });
  auto done = std::make_unique<std::atomic<bool>>(false);
  std::atomic<bool>* flag = done.get();
  std::jthread thread([this, flag, fn = std::move(fn)] {
    Error err = CatchPanic([&] { return fn(ctx_); });
    if (err) {
      {
        std::lock_guard lock(mu_);
        if (!first_) first_ = err;
      }
      cancel_(err);
    }
    flag->store(true, std::memory_order_release);
  });
  threads_.push_back(Running{std::move(thread), std::move(done)});
}

Error TaskGroup::Wait() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!threads_.empty()) {
      std::vector<Running> batch;
      batch.swap(threads_);
      ++joining_;
      lock.unlock();
      for (auto& r : batch) {
        if (r.thread.joinable()) r.thread.join();
      }
      lock.lock();
      --joining_;
      joined_cv_.notify_all();
      continue;
    }
    // Another Wait may be joining tasks taken from the list: they have not ended yet.
    if (joining_ == 0) break;
    joined_cv_.wait(lock);
  }
  return first_;
}

}  // namespace kestrova::base
