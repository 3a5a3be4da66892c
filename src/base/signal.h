// A one-slot, coalescing wake-up: any number of Notify calls before a Wait are seen as one.
// Use it to tell a worker "there is something to look at" without queueing one event per
// change.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace kestrova::base {

class Signal {
 public:
  Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Sets the slot and wakes one waiter. Never blocks.
  void Notify();
  // Waits until the slot is set and clears it: true. False when ctx ends first (a set slot is
  // taken even when ctx has already ended).
  bool Wait(const Context& ctx);
  // Clears the slot without waiting; true when it was set.
  bool TryTake();

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
  };
  // Shared with context callbacks that may outlive a Wait.
  std::shared_ptr<State> s_;
};

}  // namespace kestrova::base
