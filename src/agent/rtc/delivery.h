// What the peer and its channels deliver with: the fault catcher, one-shot signals, the task
// counter, the bounded pausable mailbox and the close finisher.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace kestrova::rtc {

// Calls fn; a fault (exception) raised inside is caught and dropped without logging.
inline void safeCall(const std::function<void()>& fn) {
  if (!fn) return;
  // A callback's fault must not reach the stack or the delivery task; the contract of every
  // caller is that such a fault only loses what the callback was handling.
  base::IgnoreError(base::CatchPanicVoid(fn), "a callback's fault loses only its message");
}

// Calls an accept callback; a fault raised inside counts as a refusal.
template <class F, class... A>
bool guardedAccept(const F& fn, A&&... args) {
  bool taken = false;
  base::Error fault = base::CatchPanicVoid([&] { taken = fn(std::forward<A>(args)...); });
  return !fault && taken;
}

// Calls a receiver; when a fault is raised inside, onFault runs (outside the catcher).
template <class F, class... A>
void guardedReceive(const F& fn, const std::function<void()>& onFault, A&&... args) {
  base::Error fault = base::CatchPanicVoid([&] { fn(std::forward<A>(args)...); });
  if (fault && onFault) onFault();
}

// A signal released once and then stays released. Waiters see it through Wait or, combined
// with other signals and contexts, through waitFirst on its context().
class onceSignal {
 public:
  onceSignal();
  onceSignal(const onceSignal&) = delete;
  onceSignal& operator=(const onceSignal&) = delete;

  // Releases the signal; later calls do nothing. True for the call that released it.
  bool release();
  bool released() const { return ctx_.Done(); }
  // Waits until released (true) or ctx ends first (false).
  bool wait(const base::Context& ctx) const;
  // A context that ends when the signal is released.
  const base::Context& context() const { return ctx_; }

 private:
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  bool done_ = false;
};

// Waits until the first of the contexts ends and returns its index. When several have ended
// any of them may be returned.
size_t waitFirst(std::initializer_list<const base::Context*> ctxs);

// The peer's count of running reader tasks (a wait group).
class taskCounter {
 public:
  void add(int n = 1);
  void done();
  // Waits until the count is zero (true) or ctx ends first (false).
  bool wait(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// A bounded, pausable delivery queue of one item type with one delivery task.
//
// push refuses (and drops) an item when the mailbox is stopped or draining, when maxItems are
// queued, or when the byte total plus the item's size would pass maxBytes (without a size
// function every item counts 0 bytes, so maxBytes 0 sets no limit). pushForce appends past
// every limit and refuses only when stopped or draining. Only items taken by push count in the
// byte total: each item remembers what it added, and delivery takes back exactly that, so
// forced items never shrink the room push has. finishWith appends past every limit
// unless stopped or already draining, then drains: delivery resumes, everything queued is delivered
// with that item last, and the task ends. setPaused holds or resumes delivery. stop drops
// everything queued; the task ends after the delivery in progress. The task delivers one item at a
// time in queue order, outside the mailbox's lock, subtracting its size before delivering; done()
// is released when it ends (at once on stop when it never started). A fault raised by deliver is
// dropped and delivery goes on.
template <class T>
class mailbox {
 public:
  using SizeFn = std::function<size_t(const T&)>;
  using DeliverFn = std::function<void(T)>;

  mailbox(size_t maxItems, size_t maxBytes, SizeFn size, DeliverFn deliver, bool paused)
      : maxItems_(maxItems),
        maxBytes_(maxBytes),
        size_(std::move(size)),
        deliver_(std::move(deliver)),
        paused_(paused) {}
  // Stops and joins the task.
  ~mailbox() {
    stop();
    base::IgnoreError(tasks_.Wait(),
                      "the task returns no error; a fault in deliver was already dropped");
  }
  mailbox(const mailbox&) = delete;
  mailbox& operator=(const mailbox&) = delete;

  void start() {
    {
      std::lock_guard lock(mu_);
      if (started_ || stopped_) return;
      started_ = true;
    }
    tasks_.Go([this](const base::Context&) {
      run();
      return base::Error();
    });
  }

  bool push(T item) {
    std::lock_guard lock(mu_);
    if (stopped_ || draining_ || queue_.size() >= maxItems_) return false;
    size_t n = size_ ? size_(item) : 0;
    if (bytes_ + n > maxBytes_ || bytes_ + n < bytes_) return false;
    append(std::move(item), n);
    return true;
  }

  bool pushForce(T item) {
    std::lock_guard lock(mu_);
    if (stopped_ || draining_) return false;
    append(std::move(item), 0);
    return true;
  }

  bool finishWith(T item) {
    std::lock_guard lock(mu_);
    if (stopped_ || draining_) return false;
    append(std::move(item), 0);
    draining_ = true;
    paused_ = false;
    cv_.notify_all();
    return true;
  }

  void setPaused(bool paused) {
    std::lock_guard lock(mu_);
    if (draining_) return;
    paused_ = paused;
    cv_.notify_all();
  }

  void stop() {
    bool releaseNow = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      queue_.clear();
      bytes_ = 0;
      releaseNow = !started_;
      cv_.notify_all();
    }
    if (releaseNow) done_.release();
  }

  const onceSignal& done() const { return done_; }

  // Items and bytes waiting (for tests and diagnostics).
  size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  size_t bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  // n: what the item adds to the byte total (and what its delivery takes back).
  void append(T item, size_t n) {
    queue_.emplace_back(std::move(item), n);
    bytes_ += n;
    cv_.notify_all();
  }

  void run() {
    for (;;) {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] {
        return stopped_ || (!paused_ && !queue_.empty()) || (draining_ && queue_.empty());
      });
      if (stopped_ || queue_.empty()) break;
      auto [item, n] = std::move(queue_.front());
      queue_.pop_front();
      bytes_ -= n;
      lock.unlock();
      safeCall([&] { deliver_(std::move(item)); });
    }
    done_.release();
  }

  const size_t maxItems_;
  const size_t maxBytes_;
  const SizeFn size_;
  const DeliverFn deliver_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<T, size_t>> queue_;
  size_t bytes_ = 0;
  bool paused_;
  bool started_ = false;
  bool stopped_ = false;
  bool draining_ = false;
  onceSignal done_;
  base::TaskGroup tasks_;
};

// The close finisher: waits until the reader tasks have ended, then the event mailbox, then
// every channel mailbox, and releases finished. Run it on a task of the peer's.
void runFinisher(taskCounter& tasks, const onceSignal& eventsDone,
                 const std::vector<const onceSignal*>& channelsDone, onceSignal& finished);

}  // namespace kestrova::rtc
