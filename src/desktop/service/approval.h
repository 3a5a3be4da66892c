// The owner's consent on the secure desktop. The helper shows a random three-digit code in its
// bar and the person at the computer types it on the physical keyboard; Esc refuses. The gate
// is the state machine that watches the answer keys from the hook thread and decides; the
// approval task drives the rounds around it: a new code per round, a pause after a wrong
// code, one time limit for the whole request, and an approval of limited life after which the
// owner is asked again.
//
// Rules: a round opens 1.5 s after its code is shown (digits typed earlier are swallowed and
// ignored); only physical key events count, injected ones pass untouched; one wrong digit
// closes the round and after 2 s a new code is shown; the third wrong code refuses; with no
// answer the request times out after 60 s; an approval lasts 300 s.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "desktop/service/indicator.h"
#include "desktop/service/protocol.h"
#include "winhook/winhook.h"

namespace kestrova::service {

inline constexpr base::Duration ApprovalTimeout = base::seconds(60);
inline constexpr base::Duration ApprovalLifetime = base::seconds(300);
// How long after a code is shown its digits start to count.
inline constexpr base::Duration kRoundOpenDelay = base::milliseconds(1500);
// The pause after a wrong code before the next one is shown.
inline constexpr base::Duration wrongPause = base::seconds(2);
// Wrong codes within one request that refuse it.
inline constexpr int32_t kWrongCodesToRefuse = 3;

// Three digits 0..9.
struct Code {
  std::array<uint8_t, 3> Digits{};
  // "4 0 7".
  std::string String() const;
  bool operator==(const Code&) const = default;
};

// A uniform random code from the kernel's random source; "approval code: %w" when it fails.
base::Result<Code> NewCode();

// The answer keys by virtual-key code: the top-row digits, the keypad digits, and Esc.
inline constexpr std::array<uint32_t, 21> AnswerKeys = {
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x60,
    0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x1B,
};
inline constexpr uint32_t kVkEscape = 0x1B;

// The gate's bit of an answer key in its key masks (digits 0..9, keypad 10..19, Esc 20), or
// -1 for any other key.
constexpr int keyBit(uint32_t vk) {
  if (vk >= 0x30 && vk <= 0x39) return static_cast<int>(vk - 0x30);
  if (vk >= 0x60 && vk <= 0x69) return static_cast<int>(vk - 0x60 + 10);
  if (vk == kVkEscape) return 20;
  return -1;
}
static_assert(keyBit(0x30) == 0 && keyBit(0x39) == 9 && keyBit(0x60) == 10 && keyBit(0x69) == 19 &&
              keyBit(0x1B) == 20 && keyBit(0x41) == -1);

// The state machine of one request for consent (and its re-asks after an approval expired).
//
// Keyboard and System are the hook engine's filter functions: they run on the hook thread,
// one event at a time, never block, and keep their typing position without locks (only that
// thread touches it). Everything else is atomic and callable from any thread. Every decision
// is a compare-and-swap from pending, so exactly one wins.
class ApprovalGate {
 public:
  // timeout zero or negative means ApprovalTimeout. The base time is the clock's monotonic
  // reading now; the clock must outlive the gate.
  explicit ApprovalGate(base::Clock& clock = base::SystemClock(), base::Duration timeout = {});
  ApprovalGate(const ApprovalGate&) = delete;
  ApprovalGate& operator=(const ApprovalGate&) = delete;

  // Starts a round with code (not yet open: its digits are swallowed and ignored) and returns
  // its number.
  uint32_t NewRound(const Code& code);
  // Opens round gen 1.5 s after now (a monotonic reading of the gate's clock). True only for
  // the first call on the current round.
  bool Open(uint32_t gen, base::Duration now);
  // The answer keys down right now: they neither count nor are swallowed until released.
  void MarkHeld(std::span<const uint32_t> vks);

  struct RoundInfo {
    uint32_t Gen = 0;
    service::Code Code;
    bool Opened = false;  // Open was called on it
  };
  // The current round, if any.
  std::optional<RoundInfo> Round() const;
  // Whether gen is the current round and a wrong digit closed it.
  bool RoundClosed(uint32_t gen) const;
  int32_t Wrong() const { return wrong_.load(); }

  ApprovalState State() const { return static_cast<ApprovalState>(state_.load()); }
  bool Approved() const { return State() == ApprovalState::kApprove; }
  base::Duration Timeout() const { return timeout_; }
  // Signalled whenever something may have been decided; signals fold into one.
  base::Signal& Decided() { return *decided_; }
  void Signal() { decided_->Notify(); }

  // Decides timeout if still pending and signals: true when it decided.
  bool Expire();
  // Turns an approval back into pending, clearing the round and the wrong-code count; false
  // unless the state was approve.
  bool Revoke();

  // The filter functions (winhook::Filter). Action 3 (swallow and queue) marks a decision or
  // a closed round: its delivery should Signal.
  winhook::Action Keyboard(const winhook::KeyboardEvent& e);
  winhook::Action System(const winhook::SystemEvent& e);

 private:
  friend class ApprovalTask;
  struct gateRound {
    uint32_t gen = 0;
    service::Code code;
    std::atomic<int64_t> from{-1};  // ns since base from which digits count; -1: not open
    std::atomic<bool> closed{false};
  };

  bool decide(ApprovalState s);
  int64_t offset() const;

  base::Clock* clock_;
  base::Duration base_;
  base::Duration timeout_;
  std::atomic<uint32_t> state_{0};
  std::atomic<std::shared_ptr<gateRound>> round_;
  std::atomic<uint32_t> gens_{0};
  std::atomic<int32_t> wrong_{0};
  std::atomic<uint32_t> held_{0};
  // Shared with the approval task's timers, which may fire while the task is returning.
  std::shared_ptr<base::Signal> decided_ = std::make_shared<base::Signal>();
  // Hook thread only.
  int pos_ = 0;
  uint32_t pos_gen_ = 0;
  uint32_t swallowed_ = 0;
};

// What the approval task needs of the helper's run.
class ApprovalRun {
 public:
  virtual ~ApprovalRun() = default;
  // Shows the phase's text with code (for the code prompt also marks the answer keys that are
  // down as held); an error when the text was not shown.
  virtual base::Error setPhase(IndicatorPhase phase, const Code& code) = 0;
  // Whether the helper is still on the secure desktop.
  virtual bool onDesktop() = 0;
  // LeaveReason::kNone when the input desktop is still the secure one, else why not.
  virtual LeaveReason onWinlogon() = 0;
  // Leaves the secure desktop for reason.
  virtual void leave(LeaveReason reason) = 0;
  // A code could not be made: records err as the episode's failure and finishes it without
  // a final message.
  virtual void codeFailed(base::Error err) = 0;
  // Grants control for ApprovalLifetime and returns the grant's end (the clock's monotonic
  // reading at which it ends).
  virtual base::Duration approve() = 0;
  // Ends the grant: input is released and capture stops.
  virtual void revoke() = 0;
  // No input from now on.
  virtual void halt() = 0;
  // Sends the answer to the service.
  virtual base::Error report(ApprovalState state) = 0;
  // Wakes the screen stream for the new grant; never blocks.
  virtual void granted() = 0;
};

// The helper's approval task over a gate. Started once the helper is on the secure desktop.
class ApprovalTask {
 public:
  ApprovalTask(ApprovalGate& gate, ApprovalRun& run, const base::Logger& log,
               base::Clock& clock = base::SystemClock());
  // Asks, and after each approval's life asks again, until a refusal, a timeout, a failed
  // step or ctx's end.
  void approvalLoop(const base::Context& ctx);
  // One request: true when the gate has decided (approve, deny or timeout), false when the
  // request ended without an answer (cancelled, left the desktop, a text not shown).
  bool ask(const base::Context& ctx);
  // Waits until the monotonic reading until; false when ctx ended first.
  bool waitLifetime(const base::Context& ctx, base::Duration until);

 private:
  ApprovalGate* gate_;
  ApprovalRun* run_;
  const base::Logger* log_;
  base::Clock* clock_;
};

namespace internal {
// NewCode over another random source.
base::Result<Code> newCodeFrom(const std::function<base::Error(std::span<uint8_t>)>& random);
}  // namespace internal

}  // namespace kestrova::service
