// The identity's source of time. It is the program's injected base::Clock: Now for the current
// time and After for a one-shot notification that the renewal waits can await together with
// the cancellation of their context. Production uses the system clock; tests a FakeClock.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::identity {

// The clock Open uses.
base::Clock& realClock();

// Fires once, a given time after it was made (see After).
class Notification {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;
  ~Notification();

  // Blocks until the notification fires or ctx ends: null when it fired (also before the
  // call), else ctx's error.
  base::Error Wait(const base::Context& ctx);
  bool Fired() const;
  // Disarms it; a notification that has not fired by then never will.
  void Stop();

 private:
  friend std::shared_ptr<Notification> After(base::Clock& clock, base::Duration d);

  // Shared with the timer's and the context's callbacks, which may outlive a wait.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  base::TimerPtr timer_;  // set once by After, before the notification is handed out
};

// A notification that fires once d has passed on clock (at the next moment the clock moves
// when d is zero or less).
std::shared_ptr<Notification> After(base::Clock& clock, base::Duration d);

}  // namespace kestrova::identity
