// The service's accept loop: it serves exactly one desktop-program connection at a time on the
// service socket. Each round creates the socket for the user at the console, accepts one
// client, has it authorized, hands it to a connection server with the service's shared limits,
// and starts over when the client leaves, when something fails, or when the console session
// or its user changes.
//
// The launch budget, the refusal latch and the time of the last emergency report belong to the
// loop, not to a connection: a viewer cannot get round them by making the program reconnect.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "desktop/service/latch.h"
#include "desktop/service/server.h"
#include "winsec/pipe.h"
#include "winsec/winsec.h"

namespace kestrova::sessions {
class Source;
}

namespace kestrova::service {

// Session-change event codes, as the session source reports them.
inline constexpr uint32_t kConsoleConnect = 1;
inline constexpr uint32_t kConsoleDisconnect = 2;
inline constexpr uint32_t kRemoteConnect = 3;
inline constexpr uint32_t kRemoteDisconnect = 4;
inline constexpr uint32_t kSessionLogon = 5;
inline constexpr uint32_t kSessionLogoff = 6;
inline constexpr uint32_t kSessionLock = 7;
inline constexpr uint32_t kSessionUnlock = 8;

// One session change. Known is false when the source could not tell which session changed.
struct sessionEvent {
  uint32_t Type = 0;
  uint32_t Session = 0;
  bool Known = false;
  friend bool operator==(const sessionEvent&, const sessionEvent&) = default;
};

// What a session change does, given the console session now and, when a connection is being
// listened for or served, the session it belongs to:
//   episodeEnd: Known, Session is the console's, and Type is logon, logoff or unlock: the
//               local user's secure-desktop episode is over (the refusal latch is told);
//   drop:       not Known, or Session is the console's, or Session is the connection's, or
//               Type is console connect or disconnect: the connection (or the pending accept)
//               ends and the next round listens for whoever is the console user then.
struct sessionEffect {
  bool episodeEnd = false;
  bool drop = false;
  friend bool operator==(const sessionEffect&, const sessionEffect&) = default;
};
sessionEffect sessionEffects(const sessionEvent& e, uint32_t console,
                             std::optional<uint32_t> connSession);

// Pause after a failed round; after a refused client the next round listens at once, and
// refusals are logged at most once per this interval.
inline constexpr base::Duration kAcceptRetryPause = base::seconds(2);
// Wrapped around every refusal of a connected client ("refused client: %w").
inline const base::Error ErrRefusedClient = base::Error::New("refused client");
// The one argument of a helper process.
inline constexpr std::string_view kHelperArg = "--secure-helper";

// Starts a helper: exe with kHelperArg, in session, on the secure display.
using HelperStarter = std::function<base::Result<std::unique_ptr<HelperProcess>>(
    const std::string& exe, uint32_t session)>;

// start, after admit: the helper account is admitted to the secure display again before every
// start, since the display may have been restarted (and the grant lost) since the service
// admitted it. A failed admit fails the start with "secure display access: %w".
HelperStarter admitFirst(HelperStarter start, std::function<base::Error()> admit);

// What the service process gives its accept loop. Everything but exe has a usable default.
struct acceptConfig {
  std::string exe;  // full path of the running executable
  base::Logger log;
  // The recorded install directory (also when the trust check failed) and the check's result;
  // an error refuses every arming.
  std::string installDir;
  base::Error installErr;
  std::string pipe = std::string(winsec::kServicePipe);
  // The login manager; null: the system's.
  sessions::Source* sessions = nullptr;
  // Starts helpers; null: winsec::LaunchSystemInSession on secureDisplay as helperAccount.
  HelperStarter startHelper;
  std::string secureDisplay;
  winsec::HelperAccount helperAccount;
  // Runs before every helper start (admitFirst). Null: nothing runs.
  std::function<base::Error()> admitHelper;
  // The secure attention sequence; null: winsec::SendSAS where the system has one
  // (winsec::SASSupported), else none, so that every Ctrl+Alt+Del request is refused.
  std::function<base::Error()> sas;
  base::Clock* clock = &base::SystemClock();
  // Shortened by tests; kAcceptRetryPause when zero.
  base::Duration retryPause{};
};

// The running service's loop. run goes on one task; sessionChanged on another (the service
// body's); armAllowed and onEmergency on the connection server's tasks. They share the current
// connection's cancel function, its session and the last emergency time, all under one lock
// held only to read or write them (and to cancel the connection).
class acceptLoop {
 public:
  explicit acceptLoop(acceptConfig cfg);
  acceptLoop(const acceptLoop&) = delete;
  acceptLoop& operator=(const acceptLoop&) = delete;

  // Serves one client after the other until ctx ends. A failed round is logged as a warning
  // "service connection" with "err" and followed by a pause of 2 s (cut short by ctx); a
  // round that ended normally, or because a session change dropped it (also while the app's
  // handshake was under way), is followed at once. So is a round that refused its client, so
  // that a process dialling in a loop cannot keep the console user's program out; its warning
  // is logged only when 2 s have passed since the last one logged, with "suppressed" counting
  // the refusals left out in between.
  void run(const base::Context& ctx);
  // Applies sessionEffects: logs "session change" (type, session, known, console,
  // episode_end, drop), ends the refusal latch's episode and cancels the connection.
  void sessionChanged(const sessionEvent& e);
  // Whether an Arm may proceed: the install check's error while the installation is
  // untrusted, else a refusal within 10 s of the last emergency report (of any connection).
  base::Error armAllowed();
  // Records an emergency report now.
  void onEmergency();

  // One round, from listening to disconnection; run's building block, exposed for tests.
  base::Error serveOne(const base::Context& ctx);
  // The server serveOne hands an admitted client of session: helpers started into that session,
  // the secure attention sequence, the loop's shared limits and hooks, events logged to log.
  // Exposed for tests.
  Server connServer(uint32_t session, const base::Logger& log);

  const std::shared_ptr<LaunchBudget>& launches() const { return launches_; }
  const std::shared_ptr<RefusalLatch>& refusals() const { return refusals_; }

 private:
  sessions::Source& src() const;

  const acceptConfig cfg_;
  const std::shared_ptr<LaunchBudget> launches_ = std::make_shared<LaunchBudget>();
  const std::shared_ptr<RefusalLatch> refusals_ = std::make_shared<RefusalLatch>();

  std::mutex mu_;
  base::CancelFunc cancelConn_;  // guarded by mu_; null while no round is listening or serving
  uint32_t connSession_ = 0;     // guarded by mu_
  std::optional<base::Duration> emergencyAt_;  // guarded by mu_; monotonic
};

// The Launcher of one connection: starts helpers only into session, and only while that is
// still the console's session ("console session changed from %d to %d" otherwise).
class sessionLauncher final : public Launcher {
 public:
  sessionLauncher(std::string exe, uint32_t session, sessions::Source& sessions,
                  HelperStarter start)
      : exe_(std::move(exe)), session_(session), sessions_(&sessions), start_(std::move(start)) {}
  base::Result<std::unique_ptr<HelperProcess>> Launch(const base::Context& ctx) override;

 private:
  std::string exe_;
  uint32_t session_;
  sessions::Source* sessions_;
  HelperStarter start_;
};

// A connected service socket as a protocol pipe.
std::unique_ptr<Pipe> PipeOf(std::unique_ptr<winsec::PipeConn> conn);

}  // namespace kestrova::service
