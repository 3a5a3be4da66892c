// Session changes: the console and the login sessions read as one State, the differences
// between two readings as the changes a service is told of, and a watch that reads the state
// at a steady pace and reports each change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kestrova::sessions {

// The session active on seat0 and every session with whether it is locked (the login
// manager's LockedHint).
struct State {
  std::optional<std::string> active;
  std::map<std::string, bool> locked;
  friend bool operator==(const State&, const State&) = default;
};

// The codes of the changes, shared with the service's session-change records.
enum class ChangeType : uint32_t {
  kConsoleConnect = 1,
  kConsoleDisconnect = 2,
  kLogon = 5,
  kLogoff = 6,
  kLock = 7,
  kUnlock = 8,
};

// One change. known is false when the state could not be read, so nobody can tell which
// session changed (session is empty then).
struct Change {
  ChangeType type = ChangeType::kConsoleConnect;
  std::string session;
  bool known = true;
  friend bool operator==(const Change&, const Change&) = default;
};

// The changes from before to after, in this order: logoff of every session that ended, logon
// of every new one (each in session order), then, when the active session differs, console
// disconnect of the old one and console connect of the new (either left out when there is
// none), then lock and unlock of the sessions that exist in both and changed.
std::vector<Change> Diff(const State& before, const State& after);

class StateSource {
 public:
  virtual ~StateSource() = default;
  virtual base::Result<State> ReadState() = 0;
};

// The login manager of this system. Locks are read over the system bus; without one every
// session reads unlocked.
StateSource& SystemStates();

// Reads src at once and then every period on clock until ctx ends, and calls fn on this
// thread with every change between two readings. The first good reading is the baseline and
// reports nothing. A reading that fails after a good one reports one change with known false
// (whose type is kConsoleConnect); further failures report nothing until a reading succeeds
// again, which is compared with the last good one.
void Watch(const base::Context& ctx, StateSource& src, base::Clock& clock, base::Duration period,
           const std::function<void(const Change&)>& fn);

}  // namespace kestrova::sessions
