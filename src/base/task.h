// Tasks are OS threads started through a TaskGroup so that their owner can cancel and join
// them; nothing is detached.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestrova::base {

// Runs fn with exceptions caught: a thrown exception becomes an error "panic: <what>".
// Use it around every callback handed to us.
Error CatchPanic(const std::function<Error()>& fn);
// The same for callbacks that return nothing.
Error CatchPanicVoid(const std::function<void()>& fn);

// A set of tasks sharing one context. The first task to fail cancels the others; Wait joins
// them all and returns that first error. The destructor cancels and joins.
//
// A long-lived group that starts a task per request (a server's connections, a transfer per
// file) must not grow without bound: Go first joins the tasks that have already returned, so
// the group holds only the threads still running plus the one being started.
class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context: ends when a task fails, Cancel is called, or the parent ends.
  const Context& ctx() const { return ctx_; }
  // Starts fn on a new thread with the group's context.
  void Go(std::function<Error(const Context&)> fn);
  void Cancel() { cancel_(Canceled); }
  // Joins every task started so far and returns the first task error (null if none).
  Error Wait();

 private:
  Context ctx_;
  CancelCauseFunc cancel_;
  // A started thread and whether its function has returned; once it has, joining it only
  // waits for the thread to exit.
  struct Running {
    std::jthread thread;
    std::unique_ptr<std::atomic<bool>> done;
  };

  std::mutex mu_;
  std::vector<Running> threads_;
  // Wait calls joining tasks they took from threads_; guarded by mu_.
  int joining_ = 0;
  std::condition_variable joined_cv_;
  Error first_;
};

}  // namespace kestrova::base
