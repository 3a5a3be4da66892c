// Login sessions as the system's login manager (systemd-logind) keeps them: the session that
// is active on the physical console (seat0), the user and class of a session, and the
// session a process belongs to. A scriptable stand-in (fake.h) takes its place where no login
// manager runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace kestrova::sessions {

struct Session {
  std::string id;  // the login manager's session ID ("2", "c1", ...)
  uint32_t uid = 0;
  std::string cls;  // "user", "greeter", "lock-screen", "background", ...
  friend bool operator==(const Session&, const Session&) = default;
};

class Source {
 public:
  virtual ~Source() = default;
  // The session active on seat0; nothing when none is.
  virtual base::Result<std::optional<std::string>> ActiveConsole() = 0;
  // The session with this ID. Failure: the login manager's error (base::IsNotExist for an
  // unknown session).
  virtual base::Result<Session> Lookup(const std::string& id) = 0;
  // The ID of the session pid belongs to; empty when it belongs to none.
  virtual base::Result<std::string> SessionOf(pid_t pid) = 0;
};

// The login manager of this system (sd-login).
Source& System();

}  // namespace kestrova::sessions
