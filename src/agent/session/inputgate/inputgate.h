// The gate between a session's binary input channel ("ke.input") and the input injector.
//
// Handle injects a message's events only while the gate is active, the consent engine holds a
// valid "input.control" grant for the session, input is not suspended, the events decode, are
// acceptable and negotiated, and the per-second budgets (1000 events, 65536 text bytes) are
// not used up. Refusals are counted per message and, except for events of features that were
// not negotiated, reported to the audit sink in aggregates: at most one per reason and
// interval. No key or button stays held when input stops: every deactivation, suspension,
// relevant revocation, interruption and the close release all held input.
//
// Locks: mu serialises message processing, state changes and every injector call, so a
// release never interleaves with an injection; auditMu is taken after mu when both are held;
// the audit sink, OnBadRequest and OnMalformed are called with neither held; OnError is called
// with mu held and must not call back into the gate.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "agent/capture/monitor.h"
#include "agent/consent/engine.h"
#include "agent/input/input.h"
#include "base/clock.h"
#include "base/error.h"
#include "kep/codes.h"
#include "kep/input.h"

namespace kestrova::inputgate {

using consent::SessionID;

// Why events or messages were refused.
struct Reason : kep::TextEnum<Reason> {
  using TextEnum::TextEnum;
};
// The gate is closed, not active, or was deactivated after the message arrived.
inline const Reason ReasonNotActive{"not_active"};
// No valid "input.control" grant, or it was lost while the message was being injected.
inline const Reason ReasonNoPermission{"no_permission"};
// The consent engine suspends input, or suspended it after the message arrived.
inline const Reason ReasonSuspended{"suspended"};
// Undecodable, not acceptable, or of a feature that was not negotiated.
inline const Reason ReasonInvalid{"invalid"};
// The per-second event or text budget is used up.
inline const Reason ReasonRateLimited{"rate_limited"};

// The protocol features the gate asks about.
inline const kep::Feature FeatureInputV1{"input.v1"};
inline const kep::Feature FeatureInputKeysBasic{"input.keys.basic"};
inline const kep::Feature FeatureInputText{"input.text"};
inline const kep::Feature FeatureInputTouch{"input.touch"};
inline const kep::Feature FeatureInputSysAction{"input.sysaction"};

inline constexpr int64_t kMaxEventsPerSecond = 1000;
inline constexpr int64_t kMaxTextBytesPerSecond = 65536;
inline constexpr base::Duration kDefaultAuditInterval = std::chrono::seconds(10);

// What one message came to.
struct Result {
  int64_t Injected = 0;  // events passed to the injector, a synthetic release included
  int64_t Dropped = 0;   // events or messages refused
  Reason reason;         // the first reason that dropped anything; empty when nothing was
  friend bool operator==(const Result&, const Result&) = default;
};

// One aggregate of drops for the audit sink.
struct Drop {
  SessionID SID;
  Reason reason;
  uint64_t Count = 0;
  base::Duration Interval{};  // from the aggregate's first drop until it was reported
  friend bool operator==(const Drop&, const Drop&) = default;
};

// Why the session core interrupts input; the gate does the same for every value.
enum class Interrupt : uint8_t {};
inline constexpr Interrupt InterruptChannelClosed{1};
inline constexpr Interrupt InterruptICERestart{2};
inline constexpr Interrupt InterruptSecureDesktop{3};

// The consent authority (the consent engine, through EnginePolicy).
class Policy {
 public:
  virtual ~Policy() = default;
  virtual base::Result<consent::Grant> Check(const SessionID& sid,
                                             const consent::Action& action) = 0;
  // Lock-free; called without the gate's locks and again under mu.
  virtual bool InputSuspended() = 0;
  // The callbacks hear every revocation of every session, and every suspension. The gate
  // calls the unregister functions with mu held: they must not wait for a running callback.
  virtual std::function<void()> OnRevoke(
      std::function<void(const SessionID&, const consent::Cap&)> fn) = 0;
  virtual std::function<void()> OnSuspend(std::function<void()> fn) = 0;
};

// The consent engine as a Policy; the engine must outlive every gate built on it.
class EnginePolicy final : public Policy {
 public:
  explicit EnginePolicy(consent::Engine& engine) : engine_(engine) {}
  base::Result<consent::Grant> Check(const SessionID& sid, const consent::Action& a) override {
    return engine_.Check(sid, a);
  }
  bool InputSuspended() override { return engine_.InputSuspended(); }
  std::function<void()> OnRevoke(
      std::function<void(const SessionID&, const consent::Cap&)> fn) override {
    return engine_.OnRevoke(std::move(fn));
  }
  std::function<void()> OnSuspend(std::function<void()> fn) override {
    return engine_.OnSuspend(std::move(fn));
  }

 private:
  consent::Engine& engine_;
};

// Receives drop aggregates, from a timer task or from Close, without the gate's locks.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual void InputDropped(const Drop& d) = 0;
};

struct Config {
  SessionID SID;
  Policy* policy = nullptr;             // required; outlives the gate
  input::Injector* injector = nullptr;  // required; outlives the gate
  AuditSink* audit = nullptr;           // absent: nothing is audited
  base::Clock* clock = &base::SystemClock();
  base::Duration AuditInterval{};  // 0 or less: 10 s
  // After every third undecodable message in a row.
  std::function<void()> OnBadRequest;
  // With the decoding error of every undecodable message.
  std::function<void(const base::Error&)> OnMalformed;
  // Whether the viewer negotiated a feature; absent: nothing is negotiated.
  std::function<bool(const kep::Feature&)> Negotiated;
  // When the injector fails; called with mu held.
  std::function<void(const base::Error&)> OnError;
};

namespace internal {

// A sliding one-second window over stamped counts. Times are durations since the window's
// origin; all events of one message share one stamp.
struct window {
  struct stamp {
    base::Duration at{};
    int64_t n = 0;
  };
  int64_t limit = 0;
  base::Duration base{};
  bool init = false;
  base::Duration last{};
  std::vector<stamp> q;
  size_t head = 0;
  int64_t sum = 0;

  explicit window(int64_t l) : limit(l) {}
  void advance(base::Duration now);
  bool fits(int64_t n) const { return n <= limit - sum; }
  void add(int64_t n);

 private:
  void reset(base::Duration now);
  void stepBack(base::Duration d);
};

}  // namespace internal

class Gate : public std::enable_shared_from_this<Gate> {
 public:
  // Fails with "inputgate: Config.Policy is required" or "inputgate: Config.Injector is
  // required". The gate starts inactive, without monitors, registered with the policy.
  static base::Result<std::shared_ptr<Gate>> New(Config cfg);
  // Closes.
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Admits one binary "ke.input" message. Never fails; the result says what happened.
  Result Handle(std::span<const uint8_t> msg);
  // Activates, or deactivates and releases held input.
  void SetActive(bool active);
  // The session's monitors, as the gate's own copy.
  void SetMonitors(std::vector<capture::Monitor> monitors);
  // Releases held input; the state does not change.
  void Interrupt(inputgate::Interrupt why);
  // Unregisters from the policy, releases held input and reports the open drop aggregates
  // at once, sorted by reason. Every later message is dropped as "not_active", unaudited.
  void Close();

 private:
  struct aggregate {
    uint64_t count = 0;
    base::Duration start{};
    base::TimerPtr timer;
    uint64_t id = 0;
  };

  explicit Gate(Config cfg);
  void registerPolicy();

  std::shared_ptr<const consent::Grant> currentGrant();
  void clearGrant();
  bool negotiated(const kep::Feature& f) const;
  bool acceptable(const kep::InputEvent& ev) const;
  bool ignored(const kep::InputEvent& ev) const;
  bool admit(const kep::InputEvent& ev);
  void inject(const kep::InputEvent& ev);
  // Handle's last step, under mu_: injects the acceptable events evs under grant while they
  // stay within the rate limits and input is not suspended (suspendedAt and suspAt: the
  // suspension and its epoch when Handle began), adding up what happened in res.
  void injectLocked(const std::vector<kep::InputEvent>& evs, const consent::Grant& grant,
                    bool suspendedAt, uint64_t suspAt, Result& res);
  void releaseLocked();
  void reportError(const base::Error& err);
  void onSuspend();
  void onRevoke(const SessionID& sid, const consent::Cap& cap);
  void record(const Reason& reason, int64_t count);
  void report(const Reason& reason, uint64_t id);
  void flushAll();

  Config cfg_;
  input::TouchInjector* touch_ = nullptr;
  input::SystemActionInjector* sysAction_ = nullptr;

  std::mutex grantMu_;
  std::shared_ptr<const consent::Grant> grant_;
  std::atomic<uint64_t> suspEpoch_{0};
  std::atomic<bool> shut_{false};
  std::atomic<bool> activeNow_{false};
  std::atomic<uint64_t> leaveEpoch_{0};

  std::mutex mu_;
  bool active_ = false;
  bool closed_ = false;
  std::vector<capture::Monitor> monitors_;
  int64_t bad_ = 0;
  internal::window events_{kMaxEventsPerSecond};
  internal::window text_{kMaxTextBytesPerSecond};
  bool lostRelease_ = false;
  std::vector<std::function<void()>> unregs_;

  std::mutex auditMu_;
  bool auditDone_ = false;
  std::map<Reason, aggregate> aggs_;
  uint64_t nextAgg_ = 0;
};

}  // namespace kestrova::inputgate
