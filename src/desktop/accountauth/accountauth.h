// The operating system's confirmation that the person at this computer agrees: asked before
// this computer is linked to an account and before extra trust is committed for a viewer's
// computer, given by the operating system and not by a web page.
//
// On this system the authorization authority (polkit) asks for the user's own authentication
// through the desktop's agent, for an action of the program whose policy file comes with the
// machine-wide install. The prompt shows the action's own text, which callers cannot set, so
// the page shows LinkMessage before the check is asked.
//
// Also here: the check of account actions against the settings manager (refused while a
// partner controls this computer's input).
//
// Threads: checks are independent and may run on several threads at once; a check runs on the
// caller's thread and has ended when its call returns.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/polkit/polkit.h"

namespace kestrova::settings {
class Manager;
}

namespace kestrova::accountauth {

// The system cannot offer the check (no authority, or it does not know the program's action).
inline const base::Error ErrNoCheck =
    base::Error::New("accountauth: no operating system user check is available");
inline const base::Error ErrNotConfirmed =
    base::Error::New("accountauth: the operating system did not confirm the user");

// The program's action; its policy asks for the user's own authentication.
inline constexpr std::string_view kConfirmAction = "org.kestrova.confirm-user";

class UserCheck {
 public:
  virtual ~UserCheck() = default;
  // Whether the check can be asked. (false, null) when the system offers none.
  virtual base::Result<bool> Available(const base::Context& ctx) = 0;
  // Asks the user. Null when confirmed; ErrNotConfirmed (wrapped) when refused or dismissed;
  // ErrNoCheck (wrapped) when the system cannot ask; ctx's error when it ends first (the prompt
  // is withdrawn).
  virtual base::Error Verify(const base::Context& ctx, std::string_view message) = 0;
};

// The user check over an authorization authority for action.
class PolkitCheck final : public UserCheck {
 public:
  explicit PolkitCheck(std::shared_ptr<polkit::Authority> authority,
                       std::string action = std::string(kConfirmAction));
  base::Result<bool> Available(const base::Context& ctx) override;
  // message is not shown (the authority shows the action's text) but must hold no NUL
  // character, like any text handed to the system.
  base::Error Verify(const base::Context& ctx, std::string_view message) override;

 private:
  std::shared_ptr<polkit::Authority> authority_;
  std::string action_;
};

// The user check over the system's authority.
std::shared_ptr<UserCheck> SystemUserCheck();

// "Link this computer to the Kestrova account " + label + "? Connecting to it still needs your
// confirmation." The label goes in unchanged.
std::string LinkMessage(std::string_view label);

using VerifyFunc = std::function<base::Error(const base::Context&, std::string_view label)>;
// The link confirmation: ErrNoCheck without a usable check, null when confirmed, else the plain
// ErrNotConfirmed (whatever the detail).
VerifyFunc VerifyLink(std::shared_ptr<UserCheck> check);

using ControlFunc = std::function<bool(std::string_view action)>;
// True when the account action must not run now: always without a manager, else when the
// manager refuses it. manager must outlive the function.
ControlFunc ControlCheck(settings::Manager* manager);

}  // namespace kestrova::accountauth
