// The system service's side of one app connection: the handshake, the arming state, the app's
// requests, Ctrl+Alt+Del, the emergency hotkey, and the bounded, stall-guarded stream of results
// back to the app. Launching the secure-desktop helper and relaying between it and the app work
// on the same connection state (relay.cpp).
//
// Being armed means the app sent an Arm with Input true and the service accepted it. Only an
// armed connection may launch the helper, forward input or ask for Ctrl+Alt+Del.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "desktop/service/latch.h"
#include "desktop/service/protocol.h"

namespace kestrova::service {

// An Arm on a connection where the emergency hotkey was pressed: the app must reconnect.
inline const base::Error ErrArmLatched =
    base::Error::New("emergency hotkey pressed on this connection");
// The server was given no launcher.
inline const base::Error ErrNoLauncher = base::Error::New("service: no helper launcher");

// A running secure-desktop helper as the service sees it: Read is its standard output, Write its
// standard input, and Close ends the process and both streams (a blocked Read or Write returns).
// Read, Write and Close may run on different threads at once; Close more than once.
class HelperProcess : public Pipe {};

// Starts one helper process.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the helper; ctx is the connection's and ends when the connection does.
  virtual base::Result<std::unique_ptr<HelperProcess>> Launch(const base::Context& ctx) = 0;
};

// Something that happened on a connection, for the service's own log:
//   "armed", "arm_refused", "disarmed", "sas", "sas_refused", "secure_refused", "secure_latched",
//   "secure_failed", "launch_limited", "secure_enter", "secure_leave", "secure_unanswered",
//   "secure_approved", "secure_denied", "secure_timeout", "secure_expired", "emergency",
//   "app_stalled".
using ServerEvent = std::string_view;

// Configuration of the connection server; one per accepted connection. A zero duration means
// its default. The service passes the same Launches and Refusals to every connection, so these
// limits hold across reconnects.
struct Server {
  // Starts one helper; without it every launch fails with ErrNoLauncher.
  std::shared_ptr<service::Launcher> Launcher;
  // Asks the system for the secure attention sequence. Absent: no Ctrl+Alt+Del is possible, and
  // every request is refused.
  std::function<base::Error()> SAS;
  // Consulted on every Arm with Input true, outside every lock; an error refuses the arming.
  // Absent: always allowed. The service installs armRefusal here.
  std::function<base::Error()> ArmAllowed;
  // Told when the helper reports the emergency hotkey.
  std::function<void()> OnEmergency;
  base::Logger Log;
  // Receives the named events; called outside every lock.
  std::function<void(ServerEvent)> OnEvent;
  base::Duration HelloTimeout{};  // 5 s: the app's Hello must arrive within it
  // The clock of every timer and time of this connection; null: the system clock.
  base::Clock* Now = nullptr;
  base::Duration StopGrace{};  // 2 s: how long stopping a helper waits for its Stop message
  // 1 s when zero; negative switches the check off: the least time between two launches.
  base::Duration MinLaunchInterval{};
  // Helper launches draw from it (Ctrl+Alt+Del requests do not); none means unlimited.
  std::shared_ptr<LaunchBudget> Launches;
  // The owner's refusals; none means launches are never latched.
  std::shared_ptr<RefusalLatch> Refusals;
  base::Duration AppWriteTimeout{};  // 2 s: an app that takes no message for this long stalls

  // Serves one connection until it ends: the app closed its end, a read or protocol error, a
  // stall, or ctx ended. Returns nothing for a normal end, else "app handshake: %w" (bad or
  // missing Hello, also when HelloTimeout cut it short), "read app: %w", "%w: second hello" or
  // "%w: unexpected type %d from app" (wrapping ErrProtocol). Every task of the connection has
  // ended, any helper has been stopped and pipe is closed when it returns.
  base::Error ServeConn(const base::Context& ctx, std::unique_ptr<Pipe> pipe) const;
};

// The arming rule of the service process, first match: installErr (its install-directory check
// failed) is returned as it is; an emergency hotkey recorded less than 10 s before now (on any
// connection) refuses with "emergency hotkey pressed %s ago" (whole seconds); otherwise nothing.
// Times are monotonic clock readings.
base::Error armRefusal(const base::Error& installErr, std::optional<base::Duration> lastEmergency,
                       base::Duration now);

}  // namespace kestrova::service
