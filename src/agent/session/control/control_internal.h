// Internals of the control handler shared by its sources and its tests.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/session/control/control.h"

namespace kestrova::control::internal {

// The re-entry marker carried by the callout and send contexts.
struct scope {
  const Handler* h = nullptr;
  bool sending = false;
};

// What timers and consent subscriptions hold: cleared at teardown, so a late expiry or event
// never reaches a handler that is gone.
struct link {
  std::mutex mu;
  Handler* h = nullptr;
  void post(void (Handler::*fn)());
};

// One of the 32 control message types.
bool knownType(std::string_view t);
// Whether a permission for cap can be served with the features in force.
bool capServed(const kep::Cap& cap, const std::set<std::string>& inForce);
// The wire form of a scope for the viewer: backslashes become forward slashes.
kep::Scope wireScope(kep::Scope s);
// "perm.state" for st (without features).
kep::CtlPermState permStateMsg(const consent::PermState& st);

class HandlerTest {
 public:
  // Waits (real time, bounded) until the loop has nothing queued and runs no step; false on
  // time-out.
  static bool WaitIdle(Handler& h, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(h.mu_);
    return h.cv_.wait_for(lock, limit, [&] {
      return h.closed_ || (!h.busy_ && h.posts_.empty() && h.inbound_.empty());
    });
  }
  static size_t Inflight(Handler& h) {
    size_t n = 0;
    base::IgnoreError(h.call(base::Context::Background(),
                             [&] {
                               n = h.inflight_.size();
                               return base::Error();
                             }),
                      "a closed handler has nothing in flight");
    return n;
  }
  static const base::Context& CalloutCtx(Handler& h) { return h.calloutCtx_; }
  static const base::Context& SendCtx(Handler& h) { return h.sendCtx_; }
};

}  // namespace kestrova::control::internal
