// The account service's guard as the desktop program builds it: the link confirmation runs
// inside a protected moment (nothing of ours is drawn over the operating system's prompt), and
// the account-action check asks the settings manager.
#pragma once

#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desktop/accountauth/accountauth.h"

namespace kestrova::app {

// The text of a link confirmation that failed because this machine offers no user check.
inline const base::Error ErrNoUserCheck =
    base::Error::New("app: no operating system user check is available to confirm the link");

// Wraps verify: a protected moment lasts from before the check is asked until its answer is
// known, and an answer that is accountauth::ErrNoCheck becomes ErrNoUserCheck; every other
// answer is returned unchanged.
accountauth::VerifyFunc AccountVerifyUser(accountauth::VerifyFunc verify);

// Passes the action's name to check and returns its answer: true when the action must not run
// now. A missing check refuses every action.
accountauth::ControlFunc AccountControlActive(accountauth::ControlFunc check);

}  // namespace kestrova::app
