// Internals of the host controller that its tests reach: the codec question, the request hub,
// the paused-notice limiter, the software gate and a constructor with a session-host factory.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent/encode/encode.h"
#include "agent/encode/openh264/loader.h"
#include "agent/session/config.h"
#include "agent/session/host.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "desktop/host/controller.h"

namespace kestrova::host {

// A started guard with the redaction sink it reports to (declared first: it outlives the guard).
struct Controller::guardRun {
  std::unique_ptr<guard::RectSink> sink;
  std::shared_ptr<Guard> guard;
};

// The shield the consent windows and the panel get long before any guard runs: it forwards to
// the running guard's shield and refuses with ErrNoShield while none runs.
struct Controller::lazyShield final : consentwin::Shield {
  base::Result<std::shared_ptr<consentwin::Protection>> Protect(consentwin::Handle hwnd,
                                                                const guard::Kind& kind) override;
  void set(std::shared_ptr<guardRun> g);
  // Takes g out if it is still the current one.
  void clearIf(const std::shared_ptr<guardRun>& g);

  std::mutex mu;
  std::shared_ptr<guardRun> cur;  // guarded by mu
};

}  // namespace kestrova::host

namespace kestrova::host::internal {

// Calls a switch of the shell: false when it is missing or throws.
bool callBool(const std::function<bool()>& f);

// The question asked before the software codec is downloaded. ask runs on the task of the
// request being started (start-ups run one at a time, so one question is open at most);
// reply and current run on page tasks; finish runs on the start-up task after each call of the
// codec-ensure function.
class codecAsk {
 public:
  codecAsk(Emitter& emit, std::function<void()> showMain, base::Duration timeout,
           base::Clock& clock);

  // Shows the question and waits for the answer: no without error on the time-out, no with
  // ctx's error when ctx ends, "codec question id: %w" when no ID can be drawn.
  base::Result<bool> ask(const base::Context& ctx, const openh264::Notice& n);
  // Reports the outcome of the last question once: "done", "declined" or "failed".
  void finish(const base::Error& err);
  std::optional<CodecNotice> current() const;
  // Offers the answer without waiting; a second answer to one question is dropped.
  base::Error reply(std::string_view id, bool yes);

 private:
  Emitter* emit_;
  std::function<void()> showMain_;
  base::Duration timeout_;
  base::Clock* clock_;
  mutable std::mutex mu_;
  std::optional<CodecNotice> pending_;         // guarded by mu_
  std::shared_ptr<base::Queue<bool>> answer_;  // guarded by mu_
  std::string last_;                           // guarded by mu_
};

// Re-registers the H.264 factories of src so that, while hwOnly is set, every factory other
// than the hardware one fails to open as unsupported. Factories of other types are dropped.
base::Result<std::unique_ptr<encode::Registry>> gateSoftware(
    const encode::Registry& src, std::shared_ptr<std::atomic<bool>> hwOnly);

// The priority of the hardware H.264 factory, the one the gate lets through.
inline constexpr int64_t kHardwarePriority = 100;

// The session host's Signal: one request queue that is never closed, handed over one request
// at a time so that admission learns whether the host took it.
class hub final : public session::Signal {
 public:
  hub(std::shared_ptr<LiveSettings> live, base::Clock& clock);

  std::shared_ptr<base::Queue<std::shared_ptr<session::Incoming>>> Incoming(
      const base::Context& ctx) override;
  std::optional<kep::TURNInfo> TURN() override;

  // Offers in (wrapped in named with name) to the host until it takes it (true), or deadline
  // ends first (false: the request is no longer offered).
  bool offer(const base::Context& deadline, std::shared_ptr<session::Incoming> in,
             std::function<std::string()> name);

 private:
  std::shared_ptr<LiveSettings> live_;
  base::Clock* clock_;
  std::shared_ptr<base::Queue<std::shared_ptr<session::Incoming>>> in_;
  // Held by the one offer in flight, which leaves the request queue empty when it lets go.
  base::Queue<bool> slot_{1};
};

// The request as the session host gets it: Accept announces the host name read at that
// moment (when the function gives one); the first call of any method tells taken.
class named final : public session::Incoming {
 public:
  named(std::shared_ptr<session::Incoming> in, std::function<std::string()> name,
        std::function<void()> taken)
      : in_(std::move(in)), name_(std::move(name)), taken_(std::move(taken)) {}

  kep::SessionID SID() const override;
  signalclient::Peer Peer() const override;
  std::string ViewerName() const override;
  std::string SAS() const override;
  std::vector<kep::Cap> Caps() const override;
  std::string Reason() const override;
  base::Error Accept(const base::Context& ctx, std::vector<kep::Cap> granted,
                     std::string_view hostName) override;
  base::Error Reject(const base::Context& ctx, std::string_view reason) override;
  base::Error Send(const base::Context& ctx, std::string_view type, std::string_view body) override;
  base::Queue<signalclient::Message>& Messages() override;
  const base::Context& Done() const override;
  base::Error Err() const override;
  base::Error End(const base::Context& ctx, std::string_view reason) override;

 private:
  void touch() const;
  std::shared_ptr<session::Incoming> in_;
  std::function<std::string()> name_;
  std::function<void()> taken_;
  mutable std::once_flag once_;
};

// Per viewer, whether a decline while paused is to be notified, and how many were not.
class pausedTable {
 public:
  explicit pausedTable(base::Clock& clock) : clock_(&clock) {}
  struct due {
    bool notify = false;
    uint64_t suppressed = 0;
  };
  due pausedDue(const std::string& deviceID);

 private:
  struct entry {
    base::Duration last{};  // monotonic
    uint64_t suppressed = 0;
  };
  base::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, entry> table_;
};

using HostFactory = std::function<base::Result<std::unique_ptr<session::Host>>(session::Config)>;

// New with the session host made by mk (the tests' host with its own hooks).
base::Result<std::unique_ptr<Controller>> newController(const base::Context& ctx, Required req,
                                                        Config cfg, base::Clock& clock,
                                                        const HostFactory& mk);

struct controllerAccess {
  static base::Result<std::unique_ptr<Controller>> build(const base::Context& ctx, Required req,
                                                         Config cfg, base::Clock& clock,
                                                         const HostFactory& mk);
  static bool running(Controller& c) {
    std::lock_guard lock(c.mu_);
    return c.running_;
  }
  static bool guarded(Controller& c) {
    std::lock_guard lock(c.mu_);
    return c.guard_ != nullptr;
  }
  static Controller::lazyShield& lazy(Controller& c) { return *c.lazy_; }
  static void fanOut(Controller& c, const session::Event& ev) { c.fanOut(ev); }
  static bool hardwareOnly(Controller& c) { return c.hwOnly_->load(); }
  static encode::Registry& gated(Controller& c) { return *c.gated_; }
  // The relay servers the session host is given now.
  static std::optional<kep::TURNInfo> turn(Controller& c) { return c.hub_->TURN(); }
};

}  // namespace kestrova::host::internal
