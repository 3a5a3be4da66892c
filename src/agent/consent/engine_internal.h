// The engine's per-session record and the seams its tests use.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/consent/engine.h"

namespace kestrova::consent::internal {

struct grantEntry {
  GrantInfo info;
  bool network = false;
  std::string dest;  // the destination approved for an upload
};

inline constexpr size_t kRateRing = 10;
inline constexpr base::Duration kRateWindow = std::chrono::seconds(60);

// One admitted session; touched only under the engine mutex.
struct session {
  SessionID sid;
  PeerInfo peer;
  crypto::Bytes peerKey;
  bool ended = false;
  bool extra = false;       // admitted through an extra-trust binding
  std::vector<Cap> rights;  // what that binding grants
  std::map<Cap, std::shared_ptr<capSlot>> slots;
  std::map<Cap, std::vector<grantEntry>> grants;
  size_t pendingRIDs = 0;
  std::array<base::Time, kRateRing> attempts{};
  size_t nAttempts = 0;
  size_t attemptNext = 0;
  bool rateNotified = false;
  std::map<Cap, int> denials;
  std::map<Cap, bool> blocked;
  std::map<std::string, base::Time> lastDeny;
};

// Reaches what admission and permission requests do, for tests of the engine core.
class EngineTest {
 public:
  // Records an admitted session holding "session" entries for caps.
  static void Admit(Engine& e, const SessionID& sid, const PeerInfo& peer,
                    const std::vector<Cap>& caps);
  static void AddGrant(Engine& e, const SessionID& sid, const GrantInfo& info, bool network,
                       const std::string& dest);
  static bool RateExceeded(Engine& e, const SessionID& sid, base::Time now);
  static bool Blocked(Engine& e, const SessionID& sid, const Cap& cap);
  static int Denials(Engine& e, const SessionID& sid, const Cap& cap);
  static void SetDenials(Engine& e, const SessionID& sid, const Cap& cap, int n);
  static bool ClipboardOff(const Engine& e) { return e.clipboardOff(); }
  static void SetVisibleCount(Engine& e, int64_t n) { e.visibleCount_.store(n); }
};

}  // namespace kestrova::consent::internal
