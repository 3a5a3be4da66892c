// The engine's per-session record and the seams its tests use.
#pragma once

#include <array>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/consent/engine.h"
#include "base/queue.h"

namespace kestrova::consent::internal {

struct grantEntry {
  GrantInfo info;
  bool network = false;
  std::string dest;  // the destination approved for an upload
  // The person allowed the list of drives for the session, which they take to allow browsing
  // the folders on them too. Only their own answer counts: an automatic answer of extra trust
  // must stay asked again for every folder, so that a binding that goes away ends it.
  bool drivesFolders = false;
};

// Whether entry e covers a request of cap for r (network: whether r lies on the network). Past
// the scope rules, a drives-and-folders entry covers every folder that is not sensitive; a
// sensitive one stays asked for, one at a time.
bool entryCovers(const pathRules& rules, const grantEntry& e, const Cap& cap, const Scope& r,
                 bool network);

inline constexpr size_t kRateRing = 10;
inline constexpr base::Duration kRateWindow = std::chrono::seconds(60);

// What a waiting requester receives.
struct outcome {
  PermResult perm;
  SessionResult session;
  base::Error err;
};

// One requester waiting for a prompt's outcome.
struct waiter {
  int64_t rid = 0;  // 0 for a session prompt
  base::Queue<outcome> ch{1};
  bool done = false;  // an outcome was delivered or the waiter withdrew (engine mutex)
};

// The decision handed to the kind-specific half of a prompt.
struct resolution {
  Decision decision;
  PermResultReason reason;
  DecidedBy by = ByNone;
  AutoRule rule = RuleNone;
  Scope scope;
  std::string dest;
  std::vector<Cap> caps;
  base::Error err;
};

enum class uiState : uint8_t { uiNone = 0, uiOpening = 1, uiOpen = 2, uiClosed = 3 };

// The engine's record of a prompt; touched only under the engine mutex.
struct prompt {
  Prompt view;
  std::shared_ptr<session> sess;  // permission prompts
  Cap cap;
  Scope scope;
  std::string key;
  std::vector<std::shared_ptr<waiter>> waiters;
  bool visible = false;
  bool resolved = false;
  bool counted = false;
  uiState ui = uiState::uiNone;
  base::TimerPtr timer;
  bool shown = false;
  bool focused = false;
  // Monotonic, so that a step of the wall clock can neither shorten nor stretch the delay.
  base::Duration shownAt{};
  base::Duration focusedAt{};
};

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
  std::deque<std::shared_ptr<prompt>> queue;  // permission prompts, oldest first
  size_t pendingRIDs = 0;
  std::array<base::Time, kRateRing> attempts{};
  size_t nAttempts = 0;
  size_t attemptNext = 0;
  bool rateNotified = false;
  std::map<Cap, int> denials;
  std::map<Cap, bool> blocked;
  std::map<std::string, base::Time> lastDeny;
};

// The capabilities an extra-trust binding may ever grant, in this order; audio.speak and
// session.record never come through a binding.
inline const std::array<Cap, 8> extraEligible = {
    kep::CapScreenView, kep::CapInputControl,  kep::CapFsBrowse,       kep::CapFileDownload,
    kep::CapFileUpload, kep::CapClipboardRead, kep::CapClipboardWrite, kep::CapAudioListen,
};
bool extraRight(const Cap& cap);
// Whether cap is one of the clipboard capabilities, which the clipboard policy can switch off.
inline bool isClipboardCap(const Cap& c) {
  return c == kep::CapClipboardRead || c == kep::CapClipboardWrite;
}
// The eligible capabilities that appear in rights, in the order of extraEligible.
std::vector<Cap> extraBoundRights(const std::vector<Cap>& rights);
// The offered capabilities a binding admits a session with, in the offered order and without
// duplicates; empty unless "screen.view" is among them.
std::vector<Cap> extraSessionRights(const std::vector<Cap>& offered,
                                    const std::vector<Cap>& rights);

// The ordered, de-duplicated session capabilities asked for; fails on an unknown capability
// or without "screen.view".
base::Result<std::vector<Cap>> offeredCaps(const std::vector<Cap>& asked);
// The checks of a permission request's own fields.
base::Error validateRequest(const PermRequest& req, const paths::Style& style);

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
  static int64_t VisibleCount(const Engine& e) { return e.visibleCount_.load(); }
  static size_t Starting(Engine& e) {
    std::lock_guard lock(e.mu_);
    return e.starting_.size();
  }
  static size_t PendingRIDs(Engine& e, const SessionID& sid) {
    std::lock_guard lock(e.mu_);
    return e.sessions_.at(sid)->pendingRIDs;
  }
  static size_t Queued(Engine& e, const SessionID& sid) {
    std::lock_guard lock(e.mu_);
    return e.sessions_.at(sid)->queue.size();
  }
};

}  // namespace kestrova::consent::internal
