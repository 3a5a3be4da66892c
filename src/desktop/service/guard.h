// The secure-desktop helper's guard: the hook engine with the emergency hotkey, the owner's
// answer keys and a watch on all input and desktop events; the indicator bar and its texts by
// phase; and a watchdog that ends the episode when the hook no longer sees the input the system
// sees (a removed or starved hook could miss the emergency hotkey and the owner's answer).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/signal.h"
#include "base/task.h"
#include "desktop/service/approval.h"
#include "desktop/service/indicator.h"
#include "desktop/service/protocol.h"
#include "winhook/winhook.h"

namespace kestrova::service {

inline const base::Error ErrNoApprovalGate = base::Error::New("no approval gate");

// How often the watchdog compares the system's last input with the hook's.
inline constexpr base::Duration kHookWatchEvery = base::milliseconds(100);
// Input the system saw this much later than the hook's last event is input the hook missed.
inline constexpr int32_t kHookStaleMillis = 1000;
// Consecutive stale observations, or failed queries, that declare the hook dead.
inline constexpr int kHookWatchLimit = 5;
// How long SetPhase waits for the bar to paint a text.
inline constexpr base::Duration kPhaseShowLimit = base::seconds(1);

// What the helper requires of its guard.
class HelperGuard {
 public:
  virtual ~HelperGuard() = default;
  // Stops the watchdog, the hook engine and the bar; their errors joined. Runs once; every
  // caller gets the same result.
  virtual base::Error Close() = 0;
  // Names of desktop and session events ("desktop-switch", "session-lock", "session-unlock",
  // "session-change"); capacity 1, a full queue drops the new name.
  virtual base::Queue<std::string>& DesktopSwitch() = 0;
  // Ends when the guard can no longer protect: the hook engine stopped, the bar's window
  // ended, or the watchdog found the hook dead.
  virtual const base::Context& Done() const = 0;
  // Signalled when the emergency hotkey was pressed on the physical keyboard.
  virtual base::Signal& Emergency() = 0;
  // Shows the phase's text with code; an error when it was not painted within 1 s. For the
  // code prompt also marks the answer keys that are down now as held in the gate.
  virtual base::Error SetPhase(IndicatorPhase phase, const Code& code) = 0;
};

// The system under the guard; the defaults (DefaultGuardSystem) are the X11 ones.
struct GuardSystem {
  std::function<base::Result<std::unique_ptr<winhook::Hook>>(const base::Context&)> StartHook;
  // The tick count (32-bit milliseconds) of the system's last keyboard or mouse input.
  std::function<base::Result<uint32_t>()> LastInputTick;
  // The tick count now.
  std::function<uint32_t()> TickCount;
  // The answer keys (AnswerKeys) that are down now.
  std::function<std::vector<uint32_t>()> KeysDown;
  std::function<base::Result<std::unique_ptr<Indicator>>(const std::vector<IndicatorRow>&)>
      StartIndicator;
  base::Clock* Clock = &base::SystemClock();
};
GuardSystem DefaultGuardSystem();

// Shows the bar with the start rows of the code prompt, starts the hook engine and registers,
// in this order, "helper.emergency-hotkey", "helper.approval" and "helper.watch" (none
// fail-closed), then starts the watchdog. Errors: ErrNoApprovalGate, the bar's start errors
// unwrapped, "emergency hotkey: %w", "emergency hotkey filter: %w", "approval keys filter:
// %w", "desktop watch filter: %w"; a failed start leaves nothing running. gate must outlive
// the guard.
base::Result<std::unique_ptr<HelperGuard>> startSecureGuard(const base::Context& ctx, Lang lang,
                                                            std::shared_ptr<ApprovalGate> gate,
                                                            GuardSystem sys = DefaultGuardSystem());

namespace internal {
// The watchdog's counters: consecutive stale observations and consecutive failed queries.
class hookWatch {
 public:
  // One observation: the system's last-input tick (or its query's failure) against the hook's
  // last event. True when the hook is to be declared dead.
  bool observe(const base::Result<uint32_t>& last_input, uint32_t last_hook);

 private:
  int stale_ = 0;
  int failed_ = 0;
};
}  // namespace internal

}  // namespace kestrova::service
