// The device runtime's loops on a task of their own, and the bounded wait for them at the stop.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "base/time.h"

namespace kestrova::cmd {

// How long the stop waits for the device runtime's loops.
inline constexpr base::Duration kRuntimeStopLimit = base::seconds(10);

class runtimeLoops {
 public:
  // Starts run(ctx) on a task; ctx ending is what tells the loops to stop.
  static std::shared_ptr<runtimeLoops> Start(std::function<base::Error(const base::Context&)> run,
                                             const base::Context& ctx);
  // Joins the loops' task when the loops have returned; loops still running are left to the
  // process's exit (joining would wait for them after all).
  ~runtimeLoops();
  runtimeLoops(const runtimeLoops&) = delete;
  runtimeLoops& operator=(const runtimeLoops&) = delete;

  // Called once, after ctx ended: waits up to limit on clock for the loops' result. An error
  // other than cancellation is logged as "device loops" with "err". Loops that have not
  // returned by then are logged as the warning "device loops did not stop in time" and left to
  // the process's exit, so that a stuck runtime never holds the program up.
  void Stop(const base::Logger& log, base::Clock& clock = base::SystemClock(),
            base::Duration limit = kRuntimeStopLimit);
  // Waits for the loops to return, however long that takes.
  void Wait();

 private:
  // Shared with the task, which an abandoned stop leaves running.
  struct outcome {
    std::mutex mu;
    std::optional<base::Error> result;  // set once the loops returned
    base::Context done;                 // ends when the loops returned
    base::CancelFunc markDone;
  };

  runtimeLoops() = default;

  std::shared_ptr<outcome> out_;
  std::shared_ptr<base::TaskGroup> task_;
};

}  // namespace kestrova::cmd
