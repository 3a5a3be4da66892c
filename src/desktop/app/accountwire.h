// The account features wired to the device runtime: the account API clients built from the
// runtime's service settings, the account service with its guard, presence syncer, device
// signer and sign-in host check, and the session history with its taps and its following of
// the account state.
//
// Both editions run this wiring unchanged. The host wiring calls newAccountHistory while it
// builds the host base and NewAccountService once the host is attached; the account service's
// closer (run before the session host closes) removes the runtime's account feed so that no
// further account messages are applied.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "agent/session/config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/task.h"
#include "desktop/account/account.h"
#include "desktop/accountauth/accountauth.h"
#include "desktop/accountclient/accountclient.h"
#include "desktop/accounthistory/accounthistory.h"
#include "desktop/app/account.h"
#include "desktop/app/runtime.h"

namespace kestrova::app {

inline const base::Error ErrControlActive =
    base::Error::New("app: not while a partner controls this computer");
inline const base::Error ErrHistoryOptions =
    base::Error::New("app: account history: incomplete options");

// The account service, its closer (removes the runtime's account feed) and the service's own
// construction error ("desktop account: incomplete config") or the account client's.
struct AccountService {
  std::shared_ptr<account::Service> service;
  std::function<void()> close;
};
base::Result<AccountService> NewAccountService(Runtime& rt, accountauth::ControlFunc controlActive,
                                               accountauth::VerifyFunc verifyUser,
                                               std::function<base::Error(std::string_view)> openURL,
                                               std::shared_ptr<account::Emitter> emitter);

// The session history: its recorder and the profile gate the account state invalidates.
class AccountHistory : public std::enable_shared_from_this<AccountHistory> {
 public:
  AccountHistory(std::shared_ptr<accounthistory::Recorder> recorder,
                 std::shared_ptr<accounthistory::ProfileGate> gate)
      : Recorder(std::move(recorder)), gate(std::move(gate)) {}

  // The account emitter the account service should use: forwards to inner first, then follows
  // the account state (signed in: Retry on a task of its own; signed out: invalidate, then
  // SignedOut; a profile change: invalidate).
  std::shared_ptr<account::Emitter> FollowAccount(std::shared_ptr<account::Emitter> inner);
  // The host's audit log with the recorder observing it.
  std::shared_ptr<accounthistory::AuditLog> TapAudit(std::shared_ptr<accounthistory::AuditLog> log);
  // The viewer bridge's page emitter with the recorder observing it.
  accounthistory::EmitFunc TapEmitter(accounthistory::EmitFunc emit);

  std::shared_ptr<accounthistory::Recorder> Recorder;
  std::shared_ptr<accounthistory::ProfileGate> gate;
  // The recorder's Run and the follower's Retry tasks; they end with the group's context (the
  // application's, when newAccountHistory made the history) and are joined when it goes away.
  std::shared_ptr<base::TaskGroup> tasks = std::make_shared<base::TaskGroup>();
};

// ErrHistoryOptions without api, signedIn or dir.
base::Result<std::shared_ptr<AccountHistory>> NewAccountHistory(
    accounthistory::DoFunc api, std::string_view dir, std::function<bool()> signedIn,
    std::optional<base::Logger> log = std::nullopt);
// The history over a second account API client made from the runtime's settings.
base::Result<std::shared_ptr<AccountHistory>> NewRuntimeAccountHistory(
    Runtime& rt, std::string_view dir, std::function<bool()> signedIn,
    std::optional<base::Logger> log = std::nullopt);

// The observer of the host's session events that records their transport.
std::function<void(const session::Event&)> hostTransport(
    std::shared_ptr<accounthistory::Recorder> rec);
// The viewer bridge's transport report: "turn" when relayed, else "p2p".
std::function<void(std::string_view sid, bool relayed)> viewerTransport(
    std::shared_ptr<accounthistory::Recorder> rec);

// The history as the host base uses it: null (with the warning "the account session history is
// off") when it cannot be made. Its recorder's Run runs on history->tasks until ctx ends.
std::shared_ptr<AccountHistory> newAccountHistory(const base::Context& ctx, Runtime& rt,
                                                  std::string_view dataDir,
                                                  std::optional<base::Logger> log,
                                                  std::function<bool()> signedIn,
                                                  std::function<bool()> relayOnly);

namespace internal {

// The account service's guard over the desktop's two checks.
class accountGuard final : public account::Guard {
 public:
  accountGuard(accountauth::ControlFunc controlActive, accountauth::VerifyFunc verifyUser)
      : controlActive_(std::move(controlActive)), verifyUser_(std::move(verifyUser)) {}
  // ErrControlActive when the control check answers true for action.
  base::Error AllowWidening(const base::Context& ctx, account::Action action) override;
  // The user check's answer; ErrNoUserCheck without one.
  base::Error ConfirmLink(const base::Context& ctx, std::string_view label) override;

 private:
  accountauth::ControlFunc controlActive_;
  accountauth::VerifyFunc verifyUser_;
};

// The settings of an account API client taken from the runtime.
struct accountClientConfig {
  std::string baseURL;
  std::optional<accountclient::APIAuth> auth;  // in API mode only
  std::shared_ptr<net::Transport> transport;   // the runtime's edge transport
};
accountClientConfig runtimeAccountClientConfig(Runtime& rt);
base::Result<std::shared_ptr<accountclient::Client>> newRuntimeClient(Runtime& rt);

// Whether host may serve the sign-in page for the service at base: exactly "go." followed by
// what follows "api." or "edge." in base's host, in any letter case.
std::function<bool(std::string_view host)> webHostCheck(std::string_view base);

// The account emitter that follows the account state for the history.
class historyFollower final : public account::Emitter {
 public:
  historyFollower(std::shared_ptr<account::Emitter> inner, std::shared_ptr<AccountHistory> h)
      : inner_(std::move(inner)), h_(std::move(h)) {}
  void Emit(std::string_view name, const account::Payload& payload) override;

 private:
  std::shared_ptr<account::Emitter> inner_;
  std::shared_ptr<AccountHistory> h_;
};

}  // namespace internal

}  // namespace kestrova::app
