// The host's side of the "ke.control" data channel for one session.
//
// The handler sends the host's hello, waits for the viewer's, negotiates features, keeps the
// channel alive with ping and pong, turns each viewer message into a call on a collaborator or
// a permission request to the consent engine, pushes consent changes to the viewer, counts
// protocol violations ("strikes") and ends the session when the viewer misbehaves, goes silent
// or asks to end.
//
// All protocol state belongs to one loop task. Other tasks reach it through HandleMessage (a
// bounded inbound queue of 64; the caller waits while it is full), through posted closures
// (unbounded, run in order) or through a synchronous call that waits for the loop to run a
// closure, or until the caller's context ends. Collaborators are called on the loop task with
// the handler's callout context; a collaborator may call back into the handler, with that
// context or any other, and the call runs inline on the loop without waiting for it. The
// configured Send receives a context of its own, and calls made from inside it fail with
// ErrCallFromSend, because the loop is busy sending.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/consent/engine.h"
#include "agent/consent/records.h"
#include "agent/consent/scope.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "kep/codes.h"
#include "kep/control.h"
#include "kep/control_msgs.h"
#include "kep/rules.h"

namespace kestrova::control {

using consent::SessionID;

// The handler has ended or is closing.
inline const base::Error ErrClosed = base::Error::New("control: handler closed");
// A call into the handler from inside Config.Send, whose loop is busy sending.
inline const base::Error ErrCallFromSend =
    base::Error::New("control: call from inside Config.Send");
inline const base::Error ErrNotNegotiated = base::Error::New("control: feature not negotiated");
// Returned by Screens::Select for a monitor index that does not exist.
inline const base::Error ErrNoSuchMonitor = base::Error::New("control: no such monitor");

// The consent engine's view for one handler.
class Policy {
 public:
  virtual ~Policy() = default;
  virtual base::Result<consent::Grant> Check(const SessionID& sid,
                                             const consent::Action& action) = 0;
  // May wait for the local user; returns promptly when ctx ends.
  virtual std::pair<consent::PermResult, base::Error> Request(const base::Context& ctx,
                                                              const SessionID& sid,
                                                              const consent::PermRequest& req) = 0;
  virtual base::Result<consent::PermState> State(const SessionID& sid) = 0;
  // fn runs on the engine's delivery task; the returned function unsubscribes.
  virtual std::function<void()> Subscribe(std::function<void(const consent::Event&)> fn) = 0;
  virtual consent::SuspendState Suspension() = 0;
};

// The consent engine as a Policy; the engine must outlive every handler built on it.
class EnginePolicy final : public Policy {
 public:
  explicit EnginePolicy(consent::Engine& engine) : engine_(engine) {}
  base::Result<consent::Grant> Check(const SessionID& sid, const consent::Action& a) override {
    return engine_.Check(sid, a);
  }
  std::pair<consent::PermResult, base::Error> Request(const base::Context& ctx,
                                                      const SessionID& sid,
                                                      const consent::PermRequest& req) override {
    return engine_.Request(ctx, sid, req);
  }
  base::Result<consent::PermState> State(const SessionID& sid) override {
    return engine_.State(sid);
  }
  std::function<void()> Subscribe(std::function<void(const consent::Event&)> fn) override {
    return engine_.Subscribe(std::move(fn));
  }
  consent::SuspendState Suspension() override { return engine_.Suspension(); }

 private:
  consent::Engine& engine_;
};

// The session's monitor list and selection.
class Screens {
 public:
  virtual ~Screens() = default;
  virtual base::Result<kep::CtlScreenInfo> Info(const base::Context& ctx) = 0;
  // ErrNoSuchMonitor (possibly wrapped) for an index that does not exist.
  virtual base::Error Select(const base::Context& ctx, const consent::Grant& g, int64_t index) = 0;
};

// The viewer's video wishes, as the quality controller takes them.
struct VideoSettings {
  std::string Preset;    // "speed", "balanced" or "quality"
  int64_t MaxFPS = 0;    // 1..60
  int64_t MaxWidth = 0;  // 0: no limit
  bool ClearText = false;
  friend bool operator==(const VideoSettings&, const VideoSettings&) = default;
};

class Video {
 public:
  virtual ~Video() = default;
  virtual void RequestKeyframe(const base::Context& ctx, const consent::Grant& g) = 0;
  virtual base::Error SetSettings(const base::Context& ctx, const consent::Grant& g,
                                  const VideoSettings& s) = 0;
};

// One "chat.msg" of the viewer.
struct ChatMessage {
  std::string ID;
  std::string Text;
  int64_t TS = 0;  // as the viewer sent it
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

class Chat {
 public:
  virtual ~Chat() = default;
  virtual void OnChat(const base::Context& ctx, const ChatMessage& m) = 0;
};

class Overlay {
 public:
  virtual ~Overlay() = default;
  virtual bool Enabled() = 0;
  virtual void OnOverlay(const base::Context& ctx, const kep::ControlMessage& m) = 0;
};

// The session's file service.
class Files {
 public:
  virtual ~Files() = default;
  // The consent scope of an "fs.browse" request and whether it is a network location. A
  // failure is best a ScopeError; any other error is answered "internal".
  struct Browse {
    consent::Scope scope;
    bool Network = false;
  };
  virtual base::Result<Browse> BrowseScope(const base::Context& ctx,
                                           const std::optional<kep::Scope>& scope) = 0;
  // Called on the loop task; must return at once (the service answers through SendMessage,
  // SendError and AddStrike later).
  virtual void Handle(const kep::ControlMessage& m) = 0;
};

// Why the file service could not turn a browse scope into a consent scope. Text: "control:
// fs.browse scope: " and the cause's text; it unwraps to the cause.
struct ScopeError {
  kep::Code Code;       // sent to the viewer
  bool Strike = false;  // the scope itself was malformed
  base::Error Err;
};
base::Error NewScopeError(ScopeError se);

enum class AuditKind : uint8_t {
  AuditBadRequest = 1,
  AuditTooLarge = 2,
  AuditWrongDirection = 3,
  AuditDuplicateHello = 4,
  AuditDuplicateRID = 5,
  AuditUnknownType = 6,
  AuditUnsupported = 7,
  AuditPermissionDenied = 8,
  AuditRateLimited = 9,
  AuditHelloRejected = 10,
  AuditHelloTimeout = 11,
  AuditPingLost = 12,
  AuditStrikeLimit = 13,
  AuditSuppressed = 14,
};
using enum AuditKind;
// "bad_request", "too_large", ...; "unknown" for any other value.
std::string_view String(AuditKind k);

struct AuditEvent {
  AuditKind Kind{};
  SessionID SID;
  std::string Type;  // a known control message type, or empty
  std::optional<int64_t> RID;
  kep::Code Code;
  int Strike = 0;  // the strike count, for strikes and "strike_limit"
  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual void Record(const AuditEvent& ev) = 0;
};

struct Config {
  SessionID SID;
  std::string Proto;                   // empty: "kep/1"
  std::vector<kep::Feature> Features;  // empty: {"video.h264"}
  kep::AppInfo App;                    // empty name: {"kestrova", "0.0.0", "unknown"}
  // The host's currently offered features; absent: Features.
  std::function<std::vector<kep::Feature>()> Advertised;
  // Writes one encoded message to the channel; required.
  std::function<base::Error(const base::Context&, std::string_view)> Send;
  // Collaborators outlive the handler (until Close returned).
  Policy* policy = nullptr;    // required
  Screens* screens = nullptr;  // required
  Video* video = nullptr;      // required
  Chat* chat = nullptr;        // required with "chat.v1"
  Overlay* overlay = nullptr;  // required with "overlay.v1"
  Files* files = nullptr;      // required with "fs.v1" or "file.v1"
  AuditSink* audit = nullptr;  // absent: nothing is recorded
  std::function<void()> OnViewerHello;
  base::Clock* clock = &base::SystemClock();
};

namespace internal {
struct inboundItem {
  std::string data;
  bool tooLarge = false;
  bool channelClosed = false;
};
struct scope;
struct link;
class HandlerTest;
}  // namespace internal

class Handler {
 public:
  // Checks and completes the configuration; starts nothing.
  static base::Result<std::unique_ptr<Handler>> New(Config cfg);
  // Closes (waiting for the loop and the request tasks) when the owner did not.
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Sends the host's hello, arms the hello and ping timers and starts the loop task. Only
  // once, and not after Close.
  base::Error Open();
  // Every inbound channel message, from the channel's delivery task. Waits while 64 messages
  // are queued, until there is room or the handler closes (the message is then dropped).
  void HandleMessage(std::string_view data);
  // The channel closed, after delivering every message that came before the close. Those are
  // handled first (a "session.end" the viewer sent just before closing ends the session with
  // its own reason); then, unless already finished, the handler finishes with "error" and
  // EndedByClose turns true. A handler that has already finished or is closing keeps its own
  // end, however soon after it the close comes. False only when the handler was never opened:
  // then nothing decides the end through it.
  bool HandleClose();
  bool EndedByClose();
  // Closes when the handler has finished.
  const base::Context& Done() const { return done_; }
  // Empty while running; "host_closed" when stopped without another reason.
  kep::EndReason Reason();
  // Sends "session.end" with reason and finishes. Like every synchronous call, it returns
  // ctx's error when ctx ends before the loop took the call up.
  base::Error End(const base::Context& ctx, const kep::EndReason& reason);
  // Stops the loop and waits for it and for the request tasks; from the loop task (inside a
  // callback) it returns at once. Harmless twice.
  void Close(const base::Context& ctx);
  void RefreshScreenInfo();
  void RefreshFeatures();
  // Callable from any task.
  bool Negotiated(const kep::Feature& f);
  void SendBadRequest(std::optional<int64_t> rid);
  void SendError(std::optional<int64_t> rid, const kep::Code& code);
  // One strike without rid; the "error" reply only with a code.
  void AddStrike(AuditKind kind, std::string_view type, const kep::Code& code);
  // A note (no strike); the "error" reply only with a code.
  void Report(AuditKind kind, std::string_view type, const kep::Code& code);
  base::Error SendMessage(const base::Context& ctx, const kep::ControlMessage& m);
  base::Error SendChat(const base::Context& ctx, std::string id, std::string text, int64_t ts);
  base::Error SendOverlayState(const base::Context& ctx, bool enabled);

 private:
  friend class internal::HandlerTest;
  explicit Handler(Config cfg);
  friend struct internal::link;

  // ---- loop machinery (handler.cpp) ----
  bool post(std::function<void()> fn);
  base::Error call(const base::Context& ctx, std::function<base::Error()> fn);
  const internal::scope* scopeOf(const base::Context& ctx) const;
  bool onLoop() const { return loopThread_.load() == std::this_thread::get_id(); }
  void loop();
  void runQueue(std::vector<std::function<void()>> fns);
  void teardown();
  bool quitting();
  base::Error sendErr(const kep::ControlMessage& m);
  void start();
  void armPing();
  void onHelloTimeout();
  void onPingTick();
  void record(AuditEvent ev);
  void note(AuditKind kind, std::string_view type, std::optional<int64_t> rid,
            const kep::Code& code);
  void strikeWith(AuditKind kind, std::string_view type, std::optional<int64_t> rid,
                  const kep::Code& code, bool reply);
  void replyError(std::optional<int64_t> rid, const kep::Code& code);
  void end(const kep::EndReason& reason);
  void finish(const kep::EndReason& reason);
  std::vector<kep::Feature> advertised();
  void setEffective(std::set<std::string> features);
  bool inForce(std::string_view f) const { return effective_.contains(std::string(f)); }
  void onRefreshFeatures();
  void onEvent(const consent::Event& ev);
  void onEngineEvent(const consent::Event& ev);

  // ---- dispatch (dispatch.cpp) ----
  void inbound(internal::inboundItem item);
  void onHello(const kep::CtlHello& h);
  void sendInitial();
  void sendScreenInfo();
  std::optional<consent::Grant> grant(const kep::Cap& cap, std::string_view type,
                                      std::optional<int64_t> rid);
  void dispatch(const kep::ControlMessage& m);
  void onScreenSelect(const kep::CtlScreenSelect& m);
  void onVideoSettings(const kep::CtlVideoSettings& m);
  void onFiles(const kep::ControlMessage& m, std::optional<int64_t> rid);
  void onOverlay(const kep::ControlMessage& m);
  bool takeOverlayToken(base::Duration now);
  void onChat(const kep::CtlChatMsg& m);

  // ---- permissions (perm.cpp) ----
  void onPermRequest(const kep::CtlPermRequest& m);
  void onPermOutcome(int64_t rid, const kep::Cap& cap, consent::PermResult res, base::Error err);
  bool sendPermState(bool force);
  void sendRevoked(const kep::Cap& cap);
  void sendSuspend(const consent::SuspendState& s);

  Config cfg_;
  base::Clock* clock_;

  base::Context ctx_;  // the handler's own; teardown cancels it
  base::CancelFunc cancel_;
  base::Context calloutCtx_, sendCtx_;
  base::Context done_, loopDone_;
  base::CancelFunc closeDone_, closeLoopDone_;

  // mu_ guards what follows until the loop-only state.
  std::mutex mu_;
  std::condition_variable cv_;  // loop wake-ups, inbound room, idleness
  bool started_ = false, closed_ = false, quit_ = false;
  std::deque<internal::inboundItem> inbound_;
  std::vector<std::function<void()>> posts_;
  kep::EndReason reason_;
  std::set<std::string> negotiated_;
  bool busy_ = false;  // the loop is running a step (test barrier)
  // The loop task's thread while it runs; default otherwise, so a later thread that reuses the
  // identity is not taken for it.
  std::atomic<std::thread::id> loopThread_{};

  std::shared_ptr<internal::link> link_;  // timers and consent events post through it
  std::unique_ptr<base::TaskGroup> loopTask_;
  std::unique_ptr<base::TaskGroup> requests_;  // the permission-request tasks
  std::function<void()> unsubscribe_;

  // Loop-only state.
  std::vector<kep::Feature> viewerFeatures_, sentFeatures_;
  bool ended_ = false, ending_ = false, peerHello_ = false;
  bool inSend_ = false;        // the loop is inside Config.Send
  bool endedByClose_ = false;  // under mu_
  std::set<std::string> effective_;
  base::TimerPtr helloTimer_, pingTimer_;
  base::Duration lastPong_{}, helloSent_{};  // monotonic
  int strikes_ = 0, notes_ = 0;
  bool suppressed_ = false;
  std::set<int64_t> inflight_;
  std::optional<consent::PermState> sentState_;
  std::optional<consent::SuspendState> sentSusp_;
  std::deque<base::Duration> chatTimes_;
  double overlayTokens_ = 0;
  std::optional<base::Duration> overlayAt_;
  std::vector<kep::ScreenMonitor> shownMonitors_;
  bool screenShown_ = false;
};

}  // namespace kestrova::control
