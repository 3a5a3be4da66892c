// Moving a session's capture and input to the secure-desktop path while the local computer
// shows its secure desktop, and back when the normal desktop returns; the episodes that
// follow each move (the local owner's answers, the input suspension they drive, the panel's
// indication and the "desktop.secure" audit records).
//
// The controller wires these parts; what it has to pass is documented on each declaration.
// Nothing here holds a lock while calling out, except the episode's apply function, which runs
// with the episode's mutex held so that its flag and the engine's flag never disagree, and the
// panel's timer, which holds a lock of its own while it emits so that teardown can wait for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/capture/capture.h"
#include "agent/consent/engine.h"
#include "agent/input/input.h"
#include "agent/session/config.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "base/time.h"
#include "kep/sas.h"

namespace kestrova::host {

// ---- The secure-desktop source

// May the secure path be used now; asked before entering, before every secure frame and at
// every input call.
using SecureAllowedFunc = std::function<bool()>;
// The rectangle (X, Y, X+W, Y+H) of the session's monitor i in virtual-desktop pixels, or
// nothing when there is no such monitor.
using MonitorRectFunc = std::function<std::optional<capture::Rect>(int i)>;

// A capturer and an injector on the secure desktop, as one Open hands them out.
struct SecurePair {
  std::unique_ptr<capture::Capturer> Capturer;
  std::unique_ptr<input::Injector> Injector;
};

// The secure-desktop path (the system service's link implements it). Optional abilities
// (SecureApprovals, SecureAvailable, SecureSASSupport, SecureInstalled) are discovered with
// dynamic_cast.
class SecureDesktop {
 public:
  virtual ~SecureDesktop() = default;
  // Signalled when the helper or the service reports the emergency hotkey.
  virtual base::Queue<bool>& Emergency() = 0;
  // A capturer and an injector for the secure desktop; both are required on success.
  virtual base::Result<SecurePair> Open(SecureAllowedFunc allowed, MonitorRectFunc rectOf) = 0;
  // Asks for the secure attention sequence; an error when that is not possible.
  virtual base::Error SAS() = 0;
};

// The owner's answers: "approve", "deny", "timeout", "expire", or "pending" for any other.
class SecureApprovals {
 public:
  virtual ~SecureApprovals() = default;
  virtual base::Queue<std::string>& Approvals() = 0;
};

// Whether the service can be reached now.
class SecureAvailable {
 public:
  virtual ~SecureAvailable() = default;
  virtual bool Available() = 0;
};

// Whether this system has a Ctrl+Alt+Del the path could ever send, reachable or not. A path
// without this ability is taken to have none.
class SecureSASSupport {
 public:
  virtual ~SecureSASSupport() = default;
  virtual bool SASSupported() = 0;
};

// Whether the service is installed.
class SecureInstalled {
 public:
  virtual ~SecureInstalled() = default;
  virtual bool Installed() = 0;
};

// The consent windows' secure-input predicate: installed or available, a probe the path does
// not offer counting as false. Empty (no predicate) when src is null or offers neither probe.
// src must outlive the predicate.
std::function<bool()> secureInput(SecureDesktop* src);

// ---- The switch

// How long a helper that did not start blocks new attempts.
inline constexpr base::Duration kSecureRetryAfter = base::seconds(3);

// State shared by every switch capturer and the switch injector of one controller.
//
// inj holds the secure injector of the capturer that entered last; the first capturer that
// leaves clears it. Readers copy the pointer under injMu and call it without the lock, so a
// call in flight keeps the injector alive after it was cleared.
struct secureSwitch {
  // src must outlive the switch; allowed is required; onChange may be empty. Callbacks run
  // with exceptions caught.
  secureSwitch(SecureDesktop& src, SecureAllowedFunc allowed, std::function<void(bool)> onChange,
               base::Logger log = {}, base::Clock& clock = base::SystemClock());

  // allowed() with an exception counted as false.
  bool isAllowed() const;
  void changed(bool shown) const;
  std::shared_ptr<input::Injector> secureInjector() const;
  void setSecureInjector(std::shared_ptr<input::Injector> inj);

  SecureDesktop* src;
  SecureAllowedFunc allowed;
  std::function<void(bool)> onChange;
  base::Logger log;
  base::Clock* now;
  // Monotonic nanoseconds before which no new attempt is made.
  std::atomic<int64_t> retryAt{0};

 private:
  mutable std::mutex injMu_;
  std::shared_ptr<input::Injector> inj_;  // guarded by injMu_
};

using SecureCaptureFactory = std::function<base::Result<std::unique_ptr<capture::Capturer>>()>;

// A capturer that captures the desktop through the factory's capturer and, when that one
// reports capture::ErrDesktopSwitched and the switch allows it, the secure desktop through
// the path's capturer, answering capture::ErrNoChange for the frame on which it moves.
//
// After the secure path ends the desktop capturer is made anew and started on the same
// monitor. If that fails the error is returned and the switch capturer holds no capturer:
// Next fails with capture::ErrUnavailable, Capabilities reports none, and the next Start asks
// the factory again.
//
// Used by one capture task at a time; holds no lock.
class switchCapturer final : public capture::Capturer,
                             public capture::CursorSource,
                             public capture::CapabilityReporter {
 public:
  switchCapturer(std::shared_ptr<secureSwitch> sw, SecureCaptureFactory factory,
                 std::unique_ptr<capture::Capturer> primary);
  ~switchCapturer() override;

  base::Result<std::vector<capture::Monitor>> Monitors() override;
  base::Error Start(int i) override;
  base::Result<capture::FramePtr> Next(const base::Context& ctx, base::Duration timeout) override;
  base::Error Stop() override;
  void SetCursorSink(capture::CursorSink sink) override;
  capture::Capabilities Capabilities() override;

  // Whether the secure capturer is in use.
  bool onSecure() const { return secure_ != nullptr; }

 private:
  bool enterSecure();
  void leaveSecure();
  base::Error rebuild();
  void giveSink();

  std::shared_ptr<secureSwitch> sw_;
  SecureCaptureFactory factory_;
  std::unique_ptr<capture::Capturer> primary_;
  std::unique_ptr<capture::Capturer> secure_;
  int mon_ = 0;
  std::optional<std::vector<capture::Monitor>> mons_;
  capture::CursorSink sink_;
};

// The controller's wrapped capture factory: every capturer it opens is a switch capturer.
SecureCaptureFactory switchCaptureFactory(std::shared_ptr<secureSwitch> sw,
                                          SecureCaptureFactory factory);

// HID usages of the secure-attention chord.
inline constexpr uint16_t kUsageDelete = 76;
inline constexpr uint16_t kUsageLeftControl = 224;
inline constexpr uint16_t kUsageLeftAlt = 226;
inline constexpr uint16_t kUsageRightControl = 228;
inline constexpr uint16_t kUsageRightAlt = 230;

// The session's injector: each call goes to the secure injector while one is set and the
// switch allows it at that moment, otherwise to the desktop injector. Ctrl+Alt+Delete (either
// Control, either Alt, a fresh Delete press, while allowed) asks the path for the secure
// attention sequence instead of injecting; when that works the Delete press and its one
// key-up are swallowed, otherwise the keys go on as usual. Safe for calls from several tasks.
class switchInjector final : public input::Injector {
 public:
  // primary must outlive the injector.
  switchInjector(std::shared_ptr<secureSwitch> sw, input::Injector& primary);

  base::Error Key(uint16_t usage, bool down, bool repeat) override;
  base::Error MouseButton(uint8_t button, bool down) override;
  base::Error MouseMove(const input::Monitor& monitor, uint16_t x, uint16_t y) override;
  base::Error Text(std::string_view text) override;
  base::Error Wheel(int16_t dx, int16_t dy) override;
  // Forgets the held modifiers and a swallowed Delete; releases on the secure injector when
  // one is set (allowed or not) and on the desktop injector. The errors joined, the
  // desktop's first.
  base::Error ReleaseAll() override;

 private:
  // The secure injector when set and allowed, else null.
  std::shared_ptr<input::Injector> target() const;

  std::shared_ptr<secureSwitch> sw_;
  input::Injector* primary_;
  std::mutex mu_;
  bool held_[4] = {};       // guarded by mu_; left/right Control, left/right Alt
  bool sasDelete_ = false;  // guarded by mu_
};

// Counts the consent prompts that are open, around the prompter the session host uses.
class promptCounter final : public consent::Prompter {
 public:
  // inner must outlive the counter.
  explicit promptCounter(consent::Prompter& inner) : inner_(&inner) {}
  // Counted before the window opens, so that the secure path is refused from that moment;
  // taken back when opening fails.
  base::Error Open(const consent::Prompt& p) override;
  void Close(const consent::PromptID& id) override;
  int64_t Count() const { return n_.load(); }

 private:
  consent::Prompter* inner_;
  std::atomic<int64_t> n_{0};
};

// What secureAllowed reads, each only when the earlier ones passed.
struct SecureAllowedSources {
  std::function<bool()> HostExists;
  std::function<bool()> InputPaused;  // the panel's pause; none: never paused
  const promptCounter* Prompts = nullptr;
  std::function<bool()> InputControlActive;
  std::function<consent::SuspendState()> Suspension;
};

// May the secure path be used now: a session host exists, the panel has not paused input, no
// consent prompt is open, some session holds a live "input.control" grant, and input is not
// suspended for any reason other than the secure desktop itself. A source that throws, or a
// missing one other than InputPaused, makes the answer "no".
bool secureAllowed(const SecureAllowedSources& s);
// The same over the session host (null: none) and its consent engine.
SecureAllowedSources secureAllowedSources(std::function<consent::Engine*()> engine,
                                          std::function<bool()> inputPaused,
                                          const promptCounter& prompts);

// ---- Episodes

// How long an answer that came before the episode still counts for it.
inline constexpr base::Duration kEarlyAnswerWindow = base::seconds(2);

// Tracks one secure-desktop episode at a time and whether the owner's answer is awaited;
// apply(pending) sets the consent engine's secure-approval flag (which recomputes the input
// suspension). apply runs with the episode's mutex held.
class secureEpisode {
 public:
  explicit secureEpisode(std::function<void(bool)> apply, base::Clock& clock = base::SystemClock());

  void enter();
  void answered(std::string_view answer);
  void expired();
  // Ends the episode and returns its answer (empty when none came).
  std::string leave();

  bool pending() const;

 private:
  void applyLocked(bool v);

  std::function<void(bool)> apply_;
  base::Clock* now_;
  mutable std::mutex mu_;
  bool in_ = false;
  bool pending_ = false;
  std::string answer_;
  std::string early_;
  base::Duration earlyAt_{};  // monotonic
};

// ---- Audit

// The longest wait for one record.
inline constexpr base::Duration kSecureAuditWriteLimit = base::seconds(5);
// Batches queued for the writer task.
inline constexpr size_t kSecureAuditQueueCap = 64;

// One "desktop.secure" record for one session.
struct secureRecord {
  kep::SessionID SID{};
  std::string PeerID;
  std::string State;  // "enter", "leave", "approve", "deny", "timeout"
};

using SecureSessionsFunc = std::function<std::vector<session::Info>()>;

// Audits entering, answers and leaving for the sessions that hold input control. Callers only
// queue; run writes. A batch that finds the queue full, and a record that cannot be written,
// end the sessions concerned.
class secureAudit {
 public:
  // w must outlive the audit; end ends one session with reason "error"; log gets the errors.
  secureAudit(session::AuditWriter& w, std::function<void(const kep::SessionID&)> end,
              base::Logger log = {}, base::Clock& clock = base::SystemClock());

  void switched(bool shown, const SecureSessionsFunc& sessions);
  void answered(std::string_view answer, const SecureSessionsFunc& sessions);
  // Writes queued batches until ctx ends.
  base::Error run(const base::Context& ctx);

 private:
  void offer(std::vector<secureRecord> batch);
  void endSession(const kep::SessionID& sid);

  session::AuditWriter* w_;
  std::function<void(const kep::SessionID&)> end_;
  base::Logger log_;
  base::Clock* clock_;
  std::mutex mu_;
  std::vector<secureRecord> entered_;  // guarded by mu_
  base::Queue<std::vector<secureRecord>> q_{kSecureAuditQueueCap};
};

// ---- The panel's indication

// How long the panel shows the last answer.
inline constexpr base::Duration kSecureAnswerShown = base::seconds(8);

// Where the episodes show themselves to the local user: the control panel.
class SecureIndicator {
 public:
  virtual ~SecureIndicator() = default;
  // Whether the secure desktop is shown through the path; only a change should show.
  virtual void setSecureDesktop(bool shown) = 0;
  // The answer that ended an episode.
  virtual void showSecureAnswer(std::string answer) = 0;
};

// The panel's "secure_desktop", "secure_answer" and its sequence number. The panel holds one,
// reads State when it builds its snapshot, and passes emit, which pushes "panel:state"; emit
// is called without this object's lock, from the caller's task or the clock's timer.
class securePanel final : public SecureIndicator {
 public:
  struct View {
    bool Secure = false;
    std::string Answer;
    uint64_t Seq = 0;
  };

  explicit securePanel(std::function<void()> emit, base::Clock& clock = base::SystemClock());
  // Stops the pending timer and waits for a timer that is emitting right now, so it must not
  // run while holding a lock that emit takes.
  ~securePanel() override;
  securePanel(const securePanel&) = delete;
  securePanel& operator=(const securePanel&) = delete;

  // Emits only on a change.
  void setSecureDesktop(bool shown) override;
  // Shows the answer for its own full kSecureAnswerShown, replacing any earlier one.
  void showSecureAnswer(std::string answer) override;
  View State() const;

 private:
  struct shared;
  std::shared_ptr<shared> s_;
  base::Clock* clock_;
};

// ---- The controller's side

// What the controller's secure-desktop callbacks use. episode is required; audit is null
// without an audit log, panel null without a panel; sessions answers the session host's
// Sessions (empty when there is none).
struct SecureHooks {
  secureEpisode* episode = nullptr;
  secureAudit* audit = nullptr;
  SecureIndicator* panel = nullptr;
  SecureSessionsFunc sessions;
  base::Logger log;
};

// The switch's onChange.
void onSecureDesktop(const SecureHooks& h, bool shown);
// Every text of the path's answer queue.
void onSecureAnswer(const SecureHooks& h, std::string_view answer);
// Every session event, before the panel sees it.
void endSecureEpisodeWithTheLastSession(const SecureHooks& h, const session::Event& ev);

// Calls fn with each text of answers until ctx ends or the queue closes; without a queue it
// only waits for ctx. fn runs with exceptions caught.
void watchAnswers(const base::Context& ctx, base::Queue<std::string>* answers,
                  const std::function<void(const std::string&)>& fn);

// ---- The controller's wiring

// What the controller passes when it has both a secure-desktop path and an injector.
struct SecureWiringConfig {
  SecureDesktop* Src = nullptr;         // required; outlives the wiring
  input::Injector* Injector = nullptr;  // required: the desktop injector; outlives the wiring
  SecureCaptureFactory Capture;         // the desktop capture factory
  // The controller's secureAllowed (see secureAllowedSources).
  SecureAllowedFunc Allowed;
  // Sets the consent engine's secure-approval flag, which recomputes the input suspension.
  std::function<void(bool)> SetSecureApproval;
  // None: no "desktop.secure" records. Outlives the wiring.
  session::AuditWriter* Audit = nullptr;
  // Ends one session with reason "error" (the session host's Disconnect).
  std::function<void(const kep::SessionID&)> EndSession;
  // The session host's Sessions; empty while there is no session host.
  SecureSessionsFunc Sessions;
  base::Logger Log;
  base::Clock* Clock = &base::SystemClock();
};

// The secure-desktop parts of one controller: the audit (only with an audit writer), the
// episode, the switch, the wrapped capture factory and injector, and their tasks.
class secureWiring {
 public:
  // Null unless both Src and Injector are set: then nothing of the secure path is built.
  static std::unique_ptr<secureWiring> New(SecureWiringConfig cfg);
  ~secureWiring();
  secureWiring(const secureWiring&) = delete;
  secureWiring& operator=(const secureWiring&) = delete;

  // For the session host's Capture and Injector.
  const SecureCaptureFactory& Capture() const { return capture_; }
  input::Injector& Injector() { return *injector_; }
  // The panel whose indication follows the episodes; null: none. May be set at any time.
  void SetPanel(SecureIndicator* panel) { panel_.store(panel); }
  // For the session-event fan-out, before the panel sees the event.
  void OnSessionEvent(const session::Event& ev);
  // Starts on g: the watcher of the path's emergency queue when emergency is given (it runs
  // for each value until the queue closes; without it the queue is left to whoever else
  // watches it), the audit's writer loop when there is an audit, and the watcher of the path's
  // answers (when the path has them).
  // The tasks use this object: g must be cancelled and waited for before it is destroyed.
  void Start(base::TaskGroup& g, std::function<void()> emergency);

  // The callbacks' view of the parts (the panel as set now).
  SecureHooks hooks() const;

 private:
  explicit secureWiring(SecureWiringConfig cfg);

  SecureWiringConfig cfg_;
  std::unique_ptr<secureAudit> audit_;
  std::unique_ptr<secureEpisode> episode_;
  std::atomic<SecureIndicator*> panel_{nullptr};
  std::shared_ptr<secureSwitch> sw_;
  SecureCaptureFactory capture_;
  std::unique_ptr<switchInjector> injector_;
};

// The system service's link seen as the secure-desktop path. L has Open (returning a
// result whose value has Capturer and Injector), SAS, Emergency, Approvals, Available,
// SASSupported and Installed; kept a template so that this package need not link the service's.
template <class L>
class linkSecureDesktop final : public SecureDesktop,
                                public SecureApprovals,
                                public SecureAvailable,
                                public SecureSASSupport,
                                public SecureInstalled {
 public:
  // link must outlive the adapter.
  explicit linkSecureDesktop(L& link) : link_(&link) {}
  base::Queue<bool>& Emergency() override { return link_->Emergency(); }
  base::Result<SecurePair> Open(SecureAllowedFunc allowed, MonitorRectFunc rectOf) override {
    auto r = link_->Open(std::move(allowed), std::move(rectOf));
    if (!r) return base::Fail(r.error());
    SecurePair p;
    p.Capturer = std::move(r->Capturer);
    p.Injector = std::move(r->Injector);
    return p;
  }
  base::Error SAS() override { return link_->SAS(); }
  base::Queue<std::string>& Approvals() override { return link_->Approvals(); }
  bool Available() override { return link_->Available(); }
  bool SASSupported() override { return link_->SASSupported(); }
  bool Installed() override { return link_->Installed(); }

 private:
  L* link_;
};

}  // namespace kestrova::host
