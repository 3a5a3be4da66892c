// The consent engine's event dispatcher: an unbounded queue of events delivered, in posting
// order, to every subscriber by one task of its own.
//
// post never waits for delivery, so the engine posts while it holds its own mutex and event
// order equals state order (lock order: engine mutex, then the dispatcher's). Subscribers run
// one at a time on the dispatcher's task, never under its mutex, so they may post, subscribe,
// unsubscribe and call the engine, including closing it. A subscriber that blocks holds up
// every later event.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent/consent/records.h"
#include "base/task.h"

namespace kestrova::consent::internal {

class dispatcher {
 public:
  // Starts the delivery task.
  dispatcher();
  // Closes, then joins the task. Must not run on the dispatcher's own task.
  ~dispatcher();
  dispatcher(const dispatcher&) = delete;
  dispatcher& operator=(const dispatcher&) = delete;

  // Queues events for delivery and returns at once; after close they are dropped.
  void post(std::vector<Event> events);
  // Adds a subscriber. The returned function unsubscribes; only its first call acts, and once
  // it returns no call to fn begins (a call already running is not interrupted).
  std::function<void()> subscribe(std::function<void(const Event&)> fn);
  // Stops after everything queued so far is delivered. Waits for that, except when called by
  // a subscriber (on the dispatcher's own task), which must not wait for itself.
  void close();

 private:
  struct subscriber {
    std::function<void(const Event&)> fn;
    std::atomic<bool> cancelled{false};
  };

  void loop();
  void drain();
  bool onLoop() const;

  std::mutex mu_;
  std::deque<Event> queue_;
  std::map<uint64_t, std::shared_ptr<subscriber>> subs_;
  uint64_t next_ = 0;
  bool stopped_ = false;
  std::atomic<std::thread::id> gid_{};

  std::mutex sigMu_;
  std::condition_variable sigCv_;
  bool wake_ = false;
  bool stop_ = false;
  bool done_ = false;

  base::TaskGroup tasks_;
};

}  // namespace kestrova::consent::internal
