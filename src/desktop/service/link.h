// The program's long-lived handle on the system service: at most one Client, dialled only
// when something needs it and redialled after a loss with short fixed pauses, and the
// service's emergency and approval reports turned into two queues that outlive any single
// connection. The desktop host uses it as its secure-desktop source.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/capture/capture.h"
#include "agent/input/input.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/time.h"
#include "desktop/service/client.h"
#include "desktop/service/securecap.h"

namespace kestrova::service {

// No client can be had now: the service is missing, stopped, untrusted or silent, or the
// link is pausing after such a failure.
inline const base::Error ErrNotAvailable = base::Error::New("service: not available");

// Limit of one dial, on a context of the link's own.
inline constexpr base::Duration kDialLimit = base::seconds(3);
// Pause after a failed dial, when LinkConfig::RedialAfter is not positive.
inline constexpr base::Duration kDefaultRedialAfter = base::seconds(10);
// Pause after the failed first redial that follows a lost connection.
inline constexpr base::Duration kRedialAfterLoss = base::milliseconds(500);
// Pending signals of the emergency queue and texts of the approvals queue.
inline constexpr size_t kEmergencyQueueCap = 1;
inline constexpr size_t kApprovalsQueueCap = 16;

struct LinkConfig {
  // Makes a connected client; the program installs the service dial. Without one the link is
  // never available.
  std::function<base::Result<std::unique_ptr<Client>>(const base::Context&)> Dial;
  // Pause after a failed dial; kDefaultRedialAfter when zero or negative.
  base::Duration RedialAfter{};
  // The language of the helper's texts, read at every Open and SAS; English when absent.
  std::function<service::Lang()> Lang;
  // Whether the service is installed; the installation check of this system when absent.
  std::function<bool()> InstallProbe;
  // How long the capturers' Start waits for the helper; kSecureStartTimeout when zero or
  // negative. Tests on loaded machines lengthen it.
  base::Duration StartTimeout{};
};

// What Open hands out: the secure capturer and the injector on one connection.
struct SecureViews {
  std::unique_ptr<capture::Capturer> Capturer;
  std::unique_ptr<input::Injector> Injector;
};

// Every operation that needs a client takes it under one lock that also covers the dial, so
// concurrent callers never dial twice (a caller may wait about kDialLimit behind a dial).
// There is no background retry: dials happen only inside calls. A held client that ended is
// dropped at the next call and redialled at once; if that fails the next dial is allowed after
// kRedialAfterLoss, and after every other failure after RedialAfter. During such a pause calls
// fail at once with plain ErrNotAvailable; a failed dial returns "%w: %w" (ErrNotAvailable,
// the dial's error).
class Link {
 public:
  explicit Link(LinkConfig cfg, base::Clock& clock = base::SystemClock());
  // Closes the held client.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // The secure capturer (start time-out StartTimeout) and the pipe injector on the
  // current client, whose language is refreshed first.
  base::Result<SecureViews> Open(AllowedFunc allowed, RectOfFunc rectOf);
  // Asks the service for Ctrl+Alt+Del (the client's rule applies: ErrSASNotAllowed).
  base::Error SAS();
  // A signal for every emergency the service reports; at most one pending, further ones are
  // dropped until it is taken. Never closed.
  base::Queue<bool>& Emergency();
  // The owner's answers for the current request: "approve", "deny", "timeout", "expire"
  // ("pending" for anything else); at most 16 pending, further ones are dropped. Never closed.
  base::Queue<std::string>& Approvals();
  // Whether a client can be had now; may dial.
  bool Available();
  // Whether this system has a Ctrl+Alt+Del the service could send (winsec::SASSupported); when
  // not, SAS never succeeds, whether the service is reachable or not. Never dials.
  bool SASSupported() const;
  // Whether the service is installed.
  bool Installed();
  // Drops and ends the current client (its pipe closes, so the service stops any helper of
  // that connection). A later call dials again, subject to the pause. Always succeeds.
  base::Error Close();

 private:
  base::Result<std::shared_ptr<Client>> client();
  std::shared_ptr<base::Queue<bool>> emergencyQueue();
  std::shared_ptr<base::Queue<std::string>> approvalsQueue();
  void refreshLang(Client& c);

  LinkConfig cfg_;
  base::Clock* clock_;

  std::mutex qMu_;
  std::shared_ptr<base::Queue<bool>> emergency_;         // guarded by qMu_, made on first use
  std::shared_ptr<base::Queue<std::string>> approvals_;  // guarded by qMu_, made on first use

  // Guards the fields below and the whole dial.
  std::mutex mu_;
  std::shared_ptr<Client> c_;
  std::optional<base::Duration> nextTry_;  // monotonic time before which no dial is made
  bool lost_ = false;                      // a client ended since the last dial attempt
};

}  // namespace kestrova::service
