// Cancellation, deadlines and request-scoped values, shaped like Go's context package.
//
// A Context is a cheap handle. It ends when its cancel function is called, when its deadline
// passes on the clock it was made with, or when its parent ends. Every blocking call takes a
// Context and returns promptly when it ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::base {

// Err() of a context whose cancel function was called.
extern const Error Canceled;  // "context canceled"
// Err() of a context whose deadline passed.
extern const Error DeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  struct State;

  // A context that never ends.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // Null while the context lives; Canceled or DeadlineExceeded after.
  Error Err() const;
  // The cause given to a cancel-with-cause function, else the same as Err().
  Error Cause() const;
  std::optional<Time> Deadline() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or timeout passes in real time; true when it ended.
  bool WaitFor(Duration timeout) const;

  // A callback registration; Stop() (or destruction) unregisters it. Stop returns true when
  // the callback had not started, so it never will; it does not wait for a callback that is
  // already running on another thread (OnDoneGuard does).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { Stop(); }
    bool Stop();
    // Leaves the callback registered for the context's whole life.
    void Release() {
      state_.reset();
      id_ = 0;
    }

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // Calls fn once when the context ends: on the cancelling thread, or at once on this thread
  // when it has already ended. Use it to close a socket or wake a wait.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // The value of type T stored by WithValue on this context or an ancestor, or null.
  template <class T>
  const T* Value() const {
    return static_cast<const T*>(FindValue(std::type_index(typeid(T))));
  }

  const std::shared_ptr<State>& state() const { return state_; }

 private:
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  const void* FindValue(std::type_index type) const;
  std::shared_ptr<State> state_;
};

// Runs fn once when ctx ends, until Stop. Unlike a bare Context registration, Stop waits for a
// call already in progress, so whatever fn touches may be destroyed right after Stop returns.
class OnDoneGuard {
 public:
  OnDoneGuard() = default;
  OnDoneGuard(const Context& ctx, std::function<void()> fn);
  OnDoneGuard(OnDoneGuard&&) noexcept = default;
  OnDoneGuard& operator=(OnDoneGuard&& other) noexcept;
  OnDoneGuard(const OnDoneGuard&) = delete;
  OnDoneGuard& operator=(const OnDoneGuard&) = delete;
  ~OnDoneGuard() { Stop(); }
  // True when fn had not started (so it never will).
  bool Stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  Context::Registration reg_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// Ends at deadline as measured by clock (or earlier with its parent or cancel).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock& clock, Time deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock& clock, Duration d);
// Keeps parent's values but none of its cancellation or deadline.
Context WithoutCancel(const Context& parent);

namespace context_detail {
Context WithValueErased(const Context& parent, std::type_index type, std::shared_ptr<const void> v);
}

// A child carrying value (found by Context::Value<T>()).
template <class T>
Context WithValue(const Context& parent, T value) {
  return context_detail::WithValueErased(parent, std::type_index(typeid(T)),
                                         std::make_shared<const T>(std::move(value)));
}

}  // namespace kestrova::base
