// The system service process around its accept loop, and the two small entries other
// processes use: the secure-desktop helper's and the desktop program's way in.
//
// The service runs as root under systemd (a unit of Type=notify, started with "--service").
// Its controls come from two senders: the termination signals (SIGTERM, SIGINT) are a stop,
// and the login sessions' changes are session-change records. A small dispatcher queues them
// for the service body, which runs the install check, the accept loop and reports its states;
// the service manager hears "READY=1" when it runs and "STOPPING=1" when it stops, and the
// process's exit status tells how it ended.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/time.h"
#include "desktop/service/accept.h"
#include "desktop/service/client.h"
#include "desktop/service/install.h"

namespace kestrova::sessions {
class Source;
class StateSource;
}  // namespace kestrova::sessions
namespace kestrova::daemon {
class EventLog;
}

namespace kestrova::service {

// Control codes relayed to the service body.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlShutdown = 5;
inline constexpr uint32_t kControlSessionChange = 14;

// Service states reported by the body.
inline constexpr uint32_t kStateStopped = 1;
inline constexpr uint32_t kStateStartPending = 2;
inline constexpr uint32_t kStateStopPending = 3;
inline constexpr uint32_t kStateRunning = 4;
// Controls accepted while running: stop, shutdown and session change.
inline constexpr uint32_t kAcceptWhileRunning = 0x85;

// Requests that may wait for the service body; a sender blocks while they are all taken.
inline constexpr size_t kRequestQueueCap = 8;
// How often the login sessions are read for changes.
inline constexpr base::Duration kSessionWatchPeriod = base::seconds(1);
// The name of the service's entries in the system log.
inline constexpr std::string_view kServiceLogName = "kestrova-service";

// One control for the service body. Session is filled for session changes only.
struct serviceRequest {
  uint32_t Cmd = 0;
  sessionEvent Session;
};

// One state report of the service body.
struct serviceStatus {
  uint32_t State = 0;
  uint32_t Accepts = 0;
  uint32_t CheckPoint = 0;
  uint32_t WaitHint = 0;
  friend bool operator==(const serviceStatus&, const serviceStatus&) = default;
};

// How the service body ended: code is the service's own when svcSpecific is set.
struct serviceExit {
  bool svcSpecific = false;
  uint32_t code = 0;
  friend bool operator==(const serviceExit&, const serviceExit&) = default;
};

// Everything the service process takes from the system, each with its real default; tests
// replace them.
struct serviceConfig {
  base::Logger log;
  std::string pipe = std::string(winsec::kServicePipe);
  // Where the install directory is recorded (the rest of the options are the installer's).
  InstallOptions install;
  // The login manager and its changes; null: the system's.
  sessions::Source* sessions = nullptr;
  sessions::StateSource* states = nullptr;
  base::Duration watchPeriod{};  // kSessionWatchPeriod when zero
  // The secure display the helpers run on, and their account.
  std::string secureDisplay;
  std::optional<winsec::HelperAccount> helperAccount;
  // The secure display's authority file (its owner's cookie; empty: the process's own) and the
  // helper account's name. With the display and the account known, the account is admitted to
  // the display (si:localuser) at start and again before every helper start, so that a
  // display that admits only its cookie's holders takes the helpers too; the stop takes the
  // grant back.
  std::filesystem::path secureDisplayAuth;
  std::string helperAccountName;
  // Admits (true) or takes back (false) the helper account on the secure display; null: the
  // X server's host access as above. Tests replace it.
  std::function<base::Error(bool allow)> secureAccess;
  // Replace the helper start and the secure attention sequence (see acceptConfig).
  HelperStarter startHelper;
  std::function<base::Error()> sas;
  base::Clock* clock = &base::SystemClock();
  base::Duration retryPause{};
  // The running executable; null: /proc/self/exe.
  std::function<base::Result<std::string>()> ownExe;
};

// The service body.
class handler {
 public:
  explicit handler(serviceConfig cfg) : cfg_(std::move(cfg)) {}

  // Reports START_PENDING; finds the running executable (failing that, logs "locate own
  // executable" at error level and returns {true, 1}); runs the install check (an untrusted
  // installation logs "the secure desktop stays unavailable" at error level and only refuses
  // arming); admits the helper account to the secure display (a failure is logged as "secure
  // display access" at error level: helpers may then fail to start); starts the accept loop on
  // a task; reports RUNNING accepting 0x85; then handles requests in order: STOP or SHUTDOWN
  // reports STOP_PENDING, ends the loop and returns {false, 0}; a session change goes to the
  // loop; other codes are ignored. When requests is closed and drained it ends the loop the
  // same way, without STOP_PENDING. Once the loop has ended, the grant is taken back (a
  // failure is a warning "secure display access").
  serviceExit Execute(base::Queue<serviceRequest>& requests, base::Queue<serviceStatus>& status);

 private:
  serviceConfig cfg_;
};

// Queues controls for the service body and reports its states; one per service process.
class dispatcher {
 public:
  dispatcher() = default;
  dispatcher(const dispatcher&) = delete;
  dispatcher& operator=(const dispatcher&) = delete;

  // Queues r, waiting while the queue is full, until the service has stopped (then r is
  // dropped). Never touches the service's state.
  void relay(const serviceRequest& r);

  // Runs h.Execute on a task and hands each state it reports to report, in order. A report
  // that fails ends the service: the body's requests end, the rest of its reports are
  // dropped. Returns the process's exit status once the body has returned: 0 after a normal
  // stop, the body's own code when it set one, 1 when a report failed.
  int run(handler& h, const std::function<base::Error(const serviceStatus&)>& report);

 private:
  base::Queue<serviceRequest> requests_{kRequestQueueCap};
  // Ends once the service has stopped: a relay waiting for room gives up then.
  const std::pair<base::Context, base::CancelFunc> stopped_ =
      base::WithCancel(base::Context::Background());
};

// Tells the service manager: RUNNING is "READY=1", STOP_PENDING "STOPPING=1"; other states
// send nothing. Without a notification socket nothing is sent.
base::Error notifyStatus(const serviceStatus& s);

// The service's log sink: one system-log entry per record, its text the message followed, for
// each attribute, by a space, the key, "=" and the value's plain text; the level kept.
class eventLogHandler final : public base::Sink {
 public:
  explicit eventLogHandler(std::shared_ptr<daemon::EventLog> l) : l_(std::move(l)) {}
  void Write(std::string_view line) override;
  void Entry(base::Time time, base::Level level, std::string_view msg,
             std::span<const base::Field> fields) override;
  // The entry text of a record.
  static std::string Text(std::string_view msg, std::span<const base::Field> fields);

 private:
  std::shared_ptr<daemon::EventLog> l_;
};

// The session-change record of a change the session watch reported.
serviceRequest requestOf(uint32_t type, const std::string& session, bool known);

// Runs the service with cfg until a termination signal (or a broken state report) stops it,
// with the controls of the termination signals and of the session watch. Returns the exit
// status (see dispatcher::run), or "run service: %w" when the signals could not be caught.
base::Result<int> runService(serviceConfig cfg);

// Fills cfg from the service configuration in cfg.install.record_dir (the secure display and
// its authority file) and from the system's accounts (the helper account). Failures are logged
// on cfg.log at error level, "service config" or "helper account" with "err", and leave the
// setting unset: the service still runs, but no helper can start. An account with uid or gid 0
// is refused.
void loadSettings(serviceConfig& cfg);

// The service process: the system log, loadSettings and this system's defaults, then
// runService.
base::Result<int> RunService();

// Connects the desktop program to the service at pipe: dials, checks that the server runs as
// root (else the connection is closed and CheckServer's error returned) and returns the
// handshaken client (NewClient's error as it is).
base::Result<std::unique_ptr<Client>> dialService(const base::Context& ctx, std::string_view pipe,
                                                  base::Logger log);
// dialService on the service's socket.
base::Result<std::unique_ptr<Client>> DialService(const base::Context& ctx, base::Logger log);

}  // namespace kestrova::service
