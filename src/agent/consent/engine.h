// The consent engine: the single authority on what the viewer of a session may do here.
//
// It keeps, per session, the capabilities the local user granted and hands out Grant values
// that executors hold while they work. Every (session, capability) pair has a slot with an
// epoch that only grows; a Grant remembers the epoch it was made at, so one revocation (or
// the session's end) invalidates every Grant of that capability at once, wherever it is held,
// and checking a Grant costs one atomic load. Executors never cache a decision: they hold the
// Grant and ask Valid again after every blocking step.
//
// Discipline: every operation collects its outside effects while holding the engine mutex,
// posts its events to the dispatcher before releasing it (so event order equals state order),
// then runs revoke hooks, recomputes the input suspension and writes audit records, in that
// order. The prompter, the audit sink, the trust source, hooks, predicates other than
// ExtraSensitive, and subscribers are never called with the engine mutex held, so each may
// call back into the engine. The clock and ExtraSensitive are called under it and must not.
// Lock order: engine mutex, then dispatcher mutex; suspension mutex, then hooks mutex and
// dispatcher mutex; the suspension mutex is never taken under the engine mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/consent/consent_internal.h"
#include "agent/consent/dispatcher.h"
#include "agent/consent/records.h"
#include "agent/consent/reply.h"
#include "agent/consent/scope.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/crypto/crypto.h"
#include "platform/paths/style.h"

namespace kestrova::consent {

// The view of a prompt handed to a consent window (a copy; the window never sees engine
// state).
struct Prompt {
  PromptID ID;
  PromptKind Kind{};
  SessionID SID;
  PeerInfo Peer;
  base::Time Deadline{};
  std::vector<Decision> Decisions;  // in display order
  // Session prompts only.
  std::vector<Cap> Offered;
  std::vector<Cap> Initial;
  bool WantsFiles = false;
  // Permission prompts only.
  Cap cap;
  Scope scope;
  std::string Reason;
  bool Sensitive = false;
  FileClass fileClass;
  bool Network = false;
};

// Shows and closes consent windows; implemented by the desktop host's consent windows.
class Prompter {
 public:
  virtual ~Prompter() = default;
  // Puts a window for the prompt on screen, or fails (the engine then decides the prompt).
  virtual base::Error Open(const Prompt& p) = 0;
  // Removes the window of a resolved prompt; must accept one that is already gone.
  virtual void Close(const PromptID& id) = 0;
};

// The extra-trust bindings of peers; implemented by the desktop host's extra-trust store.
class TrustSource {
 public:
  virtual ~TrustSource() = default;
  virtual TrustDecision Trust(std::string_view peerID, crypto::ByteView peerKey,
                              base::Time now) = 0;
  // Told that a request was refused because of the binding's state.
  virtual void Refused(std::string_view peerID, TrustState state) = 0;
};

// An ExtraSensitive predicate over folders: true for a path equal to or below one of them.
// The paths asked about are real paths (every link followed), so each folder counts in its
// cleaned form and in its real form (for a folder that does not exist yet, below the real form
// of its deepest existing ancestor), taken once here. Folders that are not absolute are left
// out; so are paths that are not.
std::function<bool(std::string_view)> SensitiveFolders(const std::vector<std::string>& folders);

struct Config {
  Prompter* prompter = nullptr;  // required
  AuditSink* audit = nullptr;    // absent: records are discarded
  base::Clock* clock = &base::SystemClock();
  // 1: path comparisons fold letter case; 2: no folding; anything else: grant paths compared
  // exactly, sensitive roots matched regardless of case.
  uint8_t PathStyle = 0;
  // Further paths the embedding program marks sensitive; called with the engine mutex held.
  std::function<bool(std::string_view)> ExtraSensitive;
  Platform platform{};  // PlatformWindows selects the Windows rules
  // Whether a path lies on a network location; one that throws counts as yes.
  std::function<bool(std::string_view)> Network;
  // Check of an upload destination folder chosen in a reply.
  std::function<base::Error(std::string_view)> ValidDest;
  TrustSource* trust = nullptr;
  // Whether the peer of a session is revoked, and whether its revocation state is unknown.
  std::function<std::pair<bool, bool>(const SessionID&)> Revoked;
};

// An incoming session as the session host hands it over.
struct SessionRequest {
  SessionID SID;
  PeerInfo Peer;          // PeerID is required
  crypto::Bytes Key;      // the viewer's Ed25519 public key (32 bytes when well formed)
  std::vector<Cap> Caps;  // as asked, duplicates allowed
};

struct SessionResult {
  bool ExtraTrust = false;  // admitted through the extra-trust binding, without a prompt
  bool Accepted = false;
  std::vector<Cap> Granted;  // after a prompt in capOrder
  kep::RejectReason Reject;  // "denied", "busy", "timeout"; empty when accepted or undecided
  friend bool operator==(const SessionResult&, const SessionResult&) = default;
};

// One further permission the viewer asks for inside an admitted session.
struct PermRequest {
  int64_t RID = 0;
  Cap cap;
  Scope scope;
  std::string Reason;  // the viewer's text, shown in the prompt
  FileClass fileClass;
  bool Network = false;  // the viewer marks the target as a network location
};

struct PermResult {
  Decision decision;
  PermResultReason Reason;  // empty when a rule decided without one
  friend bool operator==(const PermResult&, const PermResult&) = default;
};

// The longest reason a permission request may carry, in code points.
inline constexpr size_t kMaxReasonRunes = 200;
// How long a prompt waits for the user.
inline constexpr base::Duration kPromptTimeout = std::chrono::seconds(60);
// How long an allowing answer must wait after the window was shown and focused: the
// stricter delay applies to Windows session prompts of peers that are not known.
inline constexpr base::Duration kDecisionDelay = std::chrono::milliseconds(1500);
inline constexpr base::Duration kDecisionDelayStrict = std::chrono::seconds(5);
// Per session: prompts queued and request IDs waiting on them.
inline constexpr size_t kMaxQueuedPrompts = 3;
// A denied scope key is refused without a prompt for this long.
inline constexpr base::Duration kRecentDenyPause = std::chrono::seconds(30);

namespace internal {
struct capSlot {
  std::atomic<uint64_t> epoch{0};
};
struct session;
struct prompt;
struct waiter;
struct outcome;
struct resolution;
class EngineTest;
}  // namespace internal

// What an executor holds while it works. Copied freely; lock-free to check.
class Grant {
 public:
  Grant() = default;
  // While the capability has not been revoked and the session has not ended since the grant
  // was made. The zero Grant is never valid.
  bool Valid() const { return slot_ && slot_->epoch.load(std::memory_order_acquire) == epoch_; }
  // Valid and for cap.
  bool Allows(const Cap& c) const { return cap_ == c && Valid(); }
  const SessionID& sessionID() const { return sid_; }
  const Cap& cap() const { return cap_; }
  // The scope asked for in the check (not the scope of the grant that covered it).
  const Scope& scope() const { return scope_; }
  // The destination folder of a consumed once grant of an upload; empty otherwise.
  const std::string& Dest() const { return dest_; }

 private:
  friend class Engine;
  SessionID sid_;
  Cap cap_;
  Scope scope_;
  std::string dest_;
  std::shared_ptr<const internal::capSlot> slot_;
  uint64_t epoch_ = 0;
};

class Engine {
 public:
  // Fails with "consent: Config.Prompter is required" without a prompter.
  static base::Result<std::unique_ptr<Engine>> New(Config cfg);
  // Closes. Must not run on a subscriber (the dispatcher's task).
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Finds a grant covering the action; a covering "once" grant is consumed.
  base::Result<Grant> Check(const SessionID& sid, const Action& action);
  base::Result<PermState> State(const SessionID& sid);
  std::vector<SessionID> Sessions();
  // Whether any session holds an "input.control" grant; lock-free.
  bool InputControlActive() const { return inputControl_.load() > 0; }
  // Withdraws a capability; "screen.view" ends the session.
  base::Error Revoke(const SessionID& sid, const Cap& cap);
  base::Error EndSession(const SessionID& sid, const EndReason& reason);
  // Stops (or allows again) further requests for a capability; held grants stay valid.
  base::Error BlockCap(const SessionID& sid, const Cap& cap);
  base::Error UnblockCap(const SessionID& sid, const Cap& cap);
  // Ends every session with "host_closed" and stops the dispatcher after it delivered what
  // is queued. A second call does nothing.
  base::Error Close();
  std::function<void()> Subscribe(std::function<void(const Event&)> fn);
  // Installs (or, with an empty function, clears) the host's clipboard predicate.
  void SetClipboardAllowed(std::function<bool()> allowed);
  // True if the path is unusable or sensitive; lock-free.
  bool SensitivePath(std::string_view path) const;

  // Input suspension: the highest-ranked reason that holds (secure_desktop, secure_approval,
  // consent_prompt, host_paused, sensitive_app). Both lock-free.
  bool InputSuspended() const { return Suspension().Suspended; }
  SuspendState Suspension() const;
  void SetHostPaused(bool v);
  void SetSecureDesktop(bool v);
  void SetSecureApproval(bool v);
  // A sensitive application is in front; with optOut, the suspension is lifted while every
  // session's peer is a known peer.
  void SetSensitiveApp(bool active, bool optOut);
  // Whether input injection works. On Windows, losing it revokes "input.control" from every
  // session that holds it.
  void SetInputAvailable(bool available);
  // Release hooks run, on the updating task with the suspension mutex held, whenever input
  // becomes suspended; they must not change the suspension. Returns the unregister function.
  std::function<void()> OnSuspend(std::function<void()> fn);
  // Revoke hooks hear every revocation and every capability of an ending session.
  std::function<void()> OnRevoke(std::function<void(const SessionID&, const Cap&)> fn);
  // Recomputes the suspension, runs release hooks and announces a change; promptOpening
  // tells that a prompt window is about to open.
  void updateSuspension(bool promptOpening);

  // Admits an incoming session: through the peer's extra-trust binding, or by one session
  // prompt (only one exists in the whole engine at a time; other requests get "busy").
  // Blocks until the prompt is decided, times out after 60 s, or ctx ends (which withdraws
  // the prompt). A refusal can carry both a result ("denied", "busy") and an error.
  std::pair<SessionResult, base::Error> RequestSession(const base::Context& ctx,
                                                       const SessionRequest& req);
  // Asks for one further permission of an admitted session; answers at once where a rule
  // decides, else waits for the session's permission prompt (or joins an equal pending one).
  std::pair<PermResult, base::Error> Request(const base::Context& ctx, const SessionID& sid,
                                             const PermRequest& req);
  // True when the session exists and was admitted through an extra-trust binding.
  bool IsExtraTrust(const SessionID& sid);

  // Reports of a consent window about its visible prompt; "mark prompt: %w" around
  // ErrUnknownPrompt for a prompt that is not visible.
  base::Error MarkShown(const PromptID& id);
  base::Error MarkFocused(const PromptID& id);
  base::Error MarkFocusLost(const PromptID& id);
  // The user's answer. Nothing that allows counts before the window has been shown and
  // focused for the decision delay; a rejected answer is audited and leaves the prompt open,
  // except a refused upload destination, which denies it.
  base::Error Reply(const PromptReply& reply);

 private:
  friend class internal::EngineTest;
  using promptPtr = std::shared_ptr<internal::prompt>;
  using waiterPtr = std::shared_ptr<internal::waiter>;
  struct effects {
    std::vector<std::pair<SessionID, Cap>> revokes;
    std::vector<promptPtr> closes;
    std::vector<promptPtr> opens;
    std::vector<AuditEvent> audits;
    std::vector<Event> events;
    bool resuspend = false;
  };
  using sessionPtr = std::shared_ptr<internal::session>;
  enum class mark : uint8_t { shown, focused, focusLost };
  struct admitted;  // what admitLocked decided

  // ---- prompts ----
  void showLocked(const promptPtr& p, effects& fx);
  void openPrompt(const promptPtr& p);
  void closePrompt(const promptPtr& p);
  void uncountLocked(internal::prompt& p);
  void onTimeout(const promptPtr& p);
  void resolveLocked(const promptPtr& p, internal::resolution res, effects& fx);
  void cancelLocked(const promptPtr& p, effects& fx);
  internal::outcome wait(const base::Context& ctx, const promptPtr& p, const waiterPtr& w);
  static void deliver(internal::prompt& p, const internal::outcome& o);
  base::Error markPrompt(const PromptID& id, mark m);
  std::pair<internal::resolution, Violation> checkReplyLocked(const internal::prompt& p,
                                                              const PromptReply& r,
                                                              bool destApproved, bool clipOff);
  base::Duration decisionDelay(const internal::prompt& p) const;

  // ---- session admission ----
  void resolveSessionLocked(const promptPtr& p, const internal::resolution& res, effects& fx);
  std::vector<Cap> limitOffered(std::vector<Cap> caps, PeerStatus status) const;

  // ---- permission requests ----
  admitted admitLocked(internal::session& s, const sessionPtr& sp, bool network, bool clipOff,
                       const std::vector<Cap>& extraNow, const PromptID& id, const PermRequest& req,
                       effects& fx);
  // Steps of admitLocked: the answer of a grant that already covers req, if one does; a new
  // prompt for req (not yet queued).
  std::optional<Decision> coveringGrant(const internal::session& s, bool network,
                                        const PermRequest& req);
  promptPtr newPermPrompt(const internal::session& s, const sessionPtr& sp, bool network,
                          const PromptID& id, const PermRequest& req, const std::string& key);
  void resolvePermLocked(const promptPtr& p, internal::resolution res, effects& fx);
  std::vector<Decision> decisionsFor(const Cap& cap, bool sensitive, bool network) const;
  void resolveQueueLocked(internal::session& s, const Cap* only, const internal::resolution& res,
                          effects& fx);

  // ---- extra trust ----
  std::pair<SessionResult, base::Error> extraSessionAccept(const std::vector<Cap>& granted,
                                                           const std::vector<Cap>& rights,
                                                           const SessionRequest& req);
  std::vector<Cap> extraRightsNow(const SessionID& sid);
  std::pair<Decision, bool> extraAutoAnswer(const internal::session& s, bool network,
                                            const std::vector<Cap>& now,
                                            const PermRequest& req) const;
  void extraGrantLocked(internal::session& s, const Decision& d, bool network, effects& fx,
                        const PermRequest& req);

  explicit Engine(Config cfg);

  bool isNetwork(const Action& a) const;
  void unlockRun(std::unique_lock<std::mutex>& lock, effects& fx);
  std::shared_ptr<internal::capSlot> slotLocked(internal::session& s, const Cap& cap);
  Grant newGrant(internal::session& s, const Cap& cap, const Scope& scope, std::string dest);
  void addGrantLocked(internal::session& s, const GrantInfo& info, bool network, std::string dest);
  void dropGrantsLocked(internal::session& s, const Cap& cap);
  std::vector<GrantInfo> grantedLocked(const internal::session& s) const;
  Event stateEventLocked(const internal::session& s) const;
  void endSessionLocked(internal::session& s, const EndReason& reason, const base::Error& err,
                        effects& fx);
  bool refreshSensitiveLocked();
  base::Error revokeBy(const SessionID& sid, const Cap& cap, DecidedBy by, AutoRule rule);
  base::Error setBlocked(const SessionID& sid, const Cap& cap, bool block);
  bool holdsControl(const SessionID& sid);
  bool rateExceeded(internal::session& s, base::Time now);
  bool clipboardOff() const;
  std::vector<std::function<void()>> releaseHooks();
  std::vector<std::function<void(const SessionID&, const Cap&)>> revokeHooks();

  Prompter* prompter_;
  AuditSink* audit_;
  base::Clock* clock_;
  internal::pathRules paths_;
  Platform platform_;
  std::function<bool(std::string_view)> network_;
  std::function<base::Error(std::string_view)> validDst_;
  TrustSource* trust_;
  std::function<std::pair<bool, bool>(const SessionID&)> revoked_;

  // Prompt deadline timers fire on the clock's thread and may already be running when the
  // engine is destroyed; they run under this lock and do nothing once `alive` is false, and the
  // destructor clears it under the same lock, so a deadline never reaches a destroyed engine.
  struct lifeToken {
    std::recursive_mutex mu;
    bool alive = true;
  };
  std::shared_ptr<lifeToken> life_ = std::make_shared<lifeToken>();

  std::mutex mu_;
  bool closed_ = false;
  std::map<SessionID, sessionPtr> sessions_;
  std::map<SessionID, promptPtr> starting_;
  std::map<PromptID, promptPtr> visible_;
  std::atomic<int64_t> visibleCount_{0};
  std::atomic<bool> hostPaused_{false}, secureDesktop_{false}, secureApproval_{false},
      sensitiveApp_{false}, sensitiveLift_{false}, inputUnavailable_{false};
  std::atomic<int64_t> inputControl_{0};
  bool sensitiveOptOut_ = false;  // under mu_

  mutable std::mutex clipMu_;
  std::shared_ptr<const std::function<bool()>> clipboardAllowed_;

  std::mutex suspMu_;
  SuspendState suspLast_;
  bool suspWindow_ = false;

  std::mutex hooksMu_;
  uint64_t nextHook_ = 0;
  std::map<uint64_t, std::function<void()>> releasers_;
  std::map<uint64_t, std::function<void(const SessionID&, const Cap&)>> revokers_;

  internal::dispatcher events_;
};

}  // namespace kestrova::consent
