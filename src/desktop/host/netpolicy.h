// The one gate through which the user changes the network preferences (the main page and the
// tray's pause item): while a viewer controls this computer's input, nothing that would weaken
// the protection gets through, and every change made or refused leaves an audit record.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "agent/session/config.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "desktop/netprefs/netprefs.h"

namespace kestrova::host {

// A weakening change refused while a viewer has input control; the refusal's text continues
// with the refused setting names, "[network.force_turn network.proxy]".
inline const base::Error ErrNetworkLocked =
    base::Error::New("host: network preferences: locked during a session with input control");

// The names the audit records use for the three preferences.
inline constexpr std::string_view kSettingPaused = "network.paused_incoming";
inline constexpr std::string_view kSettingForceTURN = "network.force_turn";
inline constexpr std::string_view kSettingProxy = "network.proxy";

// Where the preferences live. Both calls must be safe from any thread; the store serialises
// its own reads and writes.
class NetworkStore {
 public:
  virtual ~NetworkStore() = default;
  virtual netprefs::Prefs Get() = 0;
  // The preferences in force afterwards: p on success, the unchanged ones with the error.
  virtual std::pair<netprefs::Prefs, base::Error> Update(const netprefs::Prefs& p) = 0;
};

// The signed preferences file's store as a NetworkStore; the store must outlive it.
class NetprefsStore final : public NetworkStore {
 public:
  explicit NetprefsStore(netprefs::Store& s) : s_(&s) {}
  netprefs::Prefs Get() override { return s_->Get(); }
  std::pair<netprefs::Prefs, base::Error> Update(const netprefs::Prefs& p) override {
    return s_->Update(p);
  }

 private:
  netprefs::Store* s_;
};

// Made for each change; holds no lock between reading and updating (the last writer wins).
struct NetworkPolicy {
  // Required.
  NetworkStore* Store = nullptr;
  // True while a viewer has input control; absent, nothing is refused for weakening. An
  // exception counts as locked.
  std::function<bool()> Locked;
  // Absent: nothing is audited.
  session::AuditWriter* Audit = nullptr;
  std::optional<base::Logger> Log;
  // Times each audit write. Apply may run on the interface's thread, so a write that stalls is
  // given up after kAuditWriteTimeout: it is logged like a failed one and never undoes the
  // change.
  base::Clock* Clock = &base::SystemClock();

  static constexpr base::Duration kAuditWriteTimeout = base::seconds(10);

  // Stores next for the actor by ("user" for both callers) unless it weakens the protection
  // while locked. Returns the preferences now stored. Refused: the current preferences and
  // ErrNetworkLocked with the refused names ("%w: [a b]"), one "settings.change_denied" per
  // name. Refused by the store: what the store returned and its error as it is (not audited).
  // Stored: one "settings.change" per preference that differs from before.
  std::pair<netprefs::Prefs, base::Error> Apply(const netprefs::Prefs& next,
                                                std::string_view by) const;

 private:
  void record(const audit::Event& event) const;
};

}  // namespace kestrova::host
