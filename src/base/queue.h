// A bounded multi-producer multi-consumer queue with close, the channel of this code base.
//
// Send blocks while the queue is full and Recv while it is empty; both return promptly when
// their context ends (an item or a free slot that is already there is still taken when the
// context has ended). After Close, Send fails at once with ErrQueueClosed, while Recv keeps
// handing out what was queued and fails with ErrQueueClosed only once the queue is drained.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace kestrova::base {

inline const Error ErrQueueClosed = Error::New("queue closed");

template <class T>
class Queue {
 public:
  // capacity 0 is treated as 1: every queue can hold at least one item.
  explicit Queue(size_t capacity)
      : s_(std::make_shared<State>()), cap_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends v, waiting while the queue is full. Returns ctx's error when ctx ends first and
  // ErrQueueClosed when the queue is (or becomes) closed; v is dropped in both cases.
  Error Send(const Context& ctx, T v) {
    std::optional<Context::Registration> reg;
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (s_->closed) return ErrQueueClosed;
      if (s_->items.size() < cap_) {
        s_->items.push_back(std::move(v));
        s_->not_empty.notify_one();
        return Error();
      }
      if (Error err = ctx.Err()) return err;
      if (!reg) {
        // OnDone may run the callback at once (it takes our mutex), so register unlocked.
        lock.unlock();
        reg.emplace(WakeOn(ctx));
        lock.lock();
        continue;
      }
      s_->not_full.wait(lock);
    }
  }

  // Appends v when there is room; false when the queue is full or closed.
  bool TrySend(T v) {
    std::lock_guard lock(s_->mu);
    if (s_->closed || s_->items.size() >= cap_) return false;
    s_->items.push_back(std::move(v));
    s_->not_empty.notify_one();
    return true;
  }

  // Takes the oldest item, waiting while the queue is empty. Returns ctx's error when ctx
  // ends first, and ErrQueueClosed once the queue is closed and drained.
  Result<T> Recv(const Context& ctx) {
    std::optional<Context::Registration> reg;
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (!s_->items.empty()) return PopLocked();
      if (s_->closed) return Fail(ErrQueueClosed);
      if (Error err = ctx.Err()) return Fail(err);
      if (!reg) {
        lock.unlock();
        reg.emplace(WakeOn(ctx));
        lock.lock();
        continue;
      }
      s_->not_empty.wait(lock);
    }
  }

  // Takes the oldest item if there is one (also after Close, until drained).
  std::optional<T> TryRecv() {
    std::lock_guard lock(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    return PopLocked();
  }

  // Refuses further sends and wakes every waiter. Queued items stay receivable. Idempotent.
  void Close() {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    s_->not_empty.notify_all();
    s_->not_full.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(s_->mu);
    return s_->closed;
  }
  size_t Len() const {
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }
  size_t Cap() const { return cap_; }

 private:
  // Shared with context callbacks, which may still be running on a cancelling thread after
  // the waiter has returned and the queue is gone.
  struct State {
    mutable std::mutex mu;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> items;
    bool closed = false;
  };

  Context::Registration WakeOn(const Context& ctx) {
    return ctx.OnDone([s = s_] {
      std::lock_guard lock(s->mu);
      s->not_empty.notify_all();
      s->not_full.notify_all();
    });
  }

  T PopLocked() {
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    s_->not_full.notify_one();
    return v;
  }

  std::shared_ptr<State> s_;
  const size_t cap_;
};

}  // namespace kestrova::base
