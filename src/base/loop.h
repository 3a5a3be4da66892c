// A single-threaded event loop: the home of a component that owns mutable state. Other
// threads Post closures to it or Call and wait for the answer; timers post through the
// injected Clock. Everything that can wake the component posts to this one queue.
//
// Lifecycle: Post and Call are accepted before Start (they run once it starts). Stop refuses
// new work, lets the loop run every closure already queued, then joins the thread; a Call
// whose closure is still queued therefore gets its answer. Timers that fire after Stop are
// dropped. A loop that was never started drops its queue on Stop, and its waiting Calls fail
// with ErrLoopStopped. A Loop cannot be restarted.
//
// Exceptions thrown by closures are caught and do not end the loop; they go to the panic
// handler (standard error by default), and a Call whose closure throws returns the
// "panic: ..." error.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace kestrova::base {

inline const Error ErrLoopStopped = Error::New("loop stopped");

namespace loop_detail {
template <class T>
struct IsStdFunction : std::false_type {};
template <class R, class... A>
struct IsStdFunction<std::function<R(A...)>> : std::true_type {};
}  // namespace loop_detail

class Loop {
 public:
  // queue_capacity bounds the closures queued by Post (0 is treated as 1). Calls and timer
  // events are not counted: each blocked caller or armed timer adds at most one.
  explicit Loop(Clock& clock, size_t queue_capacity = 1024);
  // Stops (draining the queue) and joins. Must not run on the loop's own thread.
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Starts the loop thread. Further calls do nothing.
  void Start();
  // Refuses new work, runs what is queued, and joins the thread. Idempotent. When called
  // from a closure on the loop itself it does not wait: the loop ends after that closure
  // and the queued ones.
  void Stop();

  // Queues fn; false when the loop is stopped or its queue is full (fn is then dropped).
  bool Post(std::function<void()> fn);

  // Runs fn on the loop thread and waits for its result. Returns ctx's error when ctx ends
  // first (fn may still run later; its result is dropped), ErrLoopStopped when the loop is
  // stopped, and the "panic: ..." error when fn throws. Called on the loop thread, fn runs
  // at once.
  template <class R>
  Result<R> Call(const Context& ctx, std::function<R()> fn) {
    if constexpr (std::is_void_v<R>) {
      Error err = CallErased(ctx, [fn = std::move(fn)] {
        fn();
        return Error();
      });
      if (err) return Fail(err);
      return {};
    } else {
      auto slot = std::make_shared<std::optional<R>>();
      Error err = CallErased(ctx, [slot, fn = std::move(fn)] {
        slot->emplace(fn());
        return Error();
      });
      if (err) return Fail(err);
      return std::move(**slot);
    }
  }
  // The same for any callable, deducing the result type: loop.Call(ctx, [&] { return n; }).
  template <class F>
    requires std::invocable<F&> && (!loop_detail::IsStdFunction<std::decay_t<F>>::value)
  auto Call(const Context& ctx, F&& f) -> Result<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    return Call<R>(ctx, std::function<R()>(std::forward<F>(f)));
  }

  // Arms a Clock timer that posts fn to the loop after d. The returned timer's Stop and
  // Reset also cancel a firing that is queued but has not run yet, so a Stop made on the
  // loop thread guarantees fn will not run afterwards.
  TimerPtr PostAfter(Duration d, std::function<void()> fn);

  // True when the caller runs on the loop thread.
  bool OnLoopThread() const;
  Clock& clock() const;
  // Receives the errors of closures that threw (not those of Calls, which get them back).
  // Set it before Start.
  void SetPanicHandler(std::function<void(const Error&)> handler);

  struct Impl;

 private:
  Error CallErased(const Context& ctx, std::function<Error()> fn);
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrova::base
