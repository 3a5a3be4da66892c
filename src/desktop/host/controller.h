// The host controller: the desktop side of being supported.
//
// The controller builds the agent's session host for the desktop program and wires it to what
// only the desktop has: the consent prompt windows, the input shield that protects our own
// windows, the question asked before the software video encoder is downloaded, and the parts
// built beside it (the control panel, the annotation overlay, extra trust, the secure-desktop
// path), each of which plugs in through Config::Attach and stays off while its hooks are empty.
//
// Nothing expensive starts in New: the shield, the codec and the session host's loop start
// when the first request arrives (Handle), one start-up at a time. The controller watches the
// shield, the emergency hotkey and the host loop and tells the main page what went wrong as
// "host:notice" events.
//
// Locks: mu_ guards guard_, running_ and closed_ and is never held across a call that can block
// or a callback. The lazy shield and the paused table have their own mutexes; the emergency
// hook and the hardware-only flag are atomics.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/audit/audit.h"
#include "agent/consent/engine.h"
#include "agent/encode/encode.h"
#include "agent/encode/openh264/loader.h"
#include "agent/guard/guard.h"
#include "agent/input/input.h"
#include "agent/media/redact/redact.h"
#include "agent/overlay/overlay.h"
#include "agent/session/config.h"
#include "agent/session/host.h"
#include "agent/settings/settings.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "base/time.h"
#include "desktop/consentwin/consentwin.h"
#include "desktop/host/auditlog.h"

namespace kestrova::host {

inline const base::Error ErrControllerClosed = base::Error::New("host: controller closed");
inline const base::Error ErrNoShield = base::Error::New("window protection is not running");
inline const base::Error ErrGuardUnavailable = base::Error::New("window protection unavailable");
inline const base::Error ErrEncoderUnavailable = base::Error::New("video encoder unavailable");
inline const base::Error ErrNoCodecQuestion = base::Error::New("host: no such codec question");

// Page event names.
inline constexpr std::string_view kEventNotice = "host:notice";
inline constexpr std::string_view kEventCodec = "host:codec";
inline constexpr std::string_view kEventCodecPhase = "host:codec_phase";

// The codes of "host:notice" that the controller and admission give.
inline constexpr std::string_view kNoticePaused = "paused";
inline constexpr std::string_view kNoticeRefused = "refused";
inline constexpr std::string_view kNoticeCodecDeclined = "codec_declined";
inline constexpr std::string_view kNoticeCodecFailed = "codec_failed";
inline constexpr std::string_view kNoticeGuardFailed = "guard_failed";
inline constexpr std::string_view kNoticeBlockFailed = "block_failed";
inline constexpr std::string_view kNoticeShieldStopped = "shield_stopped";
inline constexpr std::string_view kNoticeEmergency = "emergency";
inline constexpr std::string_view kNoticeHostStopped = "host_stopped";

// The codec question's phases.
inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseDone = "done";
inline constexpr std::string_view kPhaseDeclined = "declined";
inline constexpr std::string_view kPhaseFailed = "failed";

inline constexpr base::Duration kDefaultCodecAskTimeout = std::chrono::seconds(60);
// How long a request waits for the session host to take it, and each rejection's send.
inline constexpr base::Duration kHandOverTimeout = std::chrono::seconds(10);
inline constexpr base::Duration kRejectTimeout = std::chrono::seconds(10);
// Per viewer, declines while paused are notified at most once in this interval.
inline constexpr base::Duration kPausedNoticeInterval = std::chrono::seconds(10);
inline constexpr size_t kPausedTableMax = 256;
inline constexpr base::Duration kPausedAuditTimeout = std::chrono::seconds(10);

// Sends page events to the main page; payloads are compact JSON objects. Safe for concurrent
// use; must not block for long.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(std::string_view name, std::string_view payloadJSON) = 0;
};

// The payload of "host:notice": the code, and the viewer's device ID when the notice is about
// one viewer.
struct NoticeEvent {
  std::string Code;
  std::string Peer;  // omitted when empty
  std::string JSON() const;
  friend bool operator==(const NoticeEvent&, const NoticeEvent&) = default;
};

// The payload of "host:codec", and what the page reads back while the question is open.
struct CodecNotice {
  std::string ID;  // 16 random bytes, unpadded base64url
  std::string Attribution;
  std::string Version;
  std::string URL;
  int64_t MaxBytes = 0;
  std::string JSON() const;
  friend bool operator==(const CodecNotice&, const CodecNotice&) = default;
};

// The payload of "host:codec_phase".
struct CodecPhaseEvent {
  std::string ID;
  std::string Phase;
  std::string JSON() const;
  friend bool operator==(const CodecPhaseEvent&, const CodecPhaseEvent&) = default;
};

// The signed settings.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual settings::Settings Get() = 0;
  virtual std::pair<settings::Settings, base::Error> Update(
      const settings::Manager::ChangeFunc& change) = 0;
};

// A running input shield as the controller sees it.
class Guard {
 public:
  virtual ~Guard() = default;
  // Protects the consent and panel windows; valid until the guard is destroyed.
  virtual consentwin::Shield& Shield() = 0;
  // One value per press of the emergency hotkey; closed once the guard stopped.
  virtual base::Queue<guard::EmergencyEvent>& Emergency() = 0;
  // At most one error, when the shield stopped working; closed once the guard stopped.
  virtual base::Queue<base::Error>& Errors() = 0;
  // Stops the guard; any number of calls.
  virtual void Close() = 0;
};

// The input guard of the agent as a Guard; consentwin's NewGuardShield errors.
base::Result<std::shared_ptr<Guard>> GuardOf(std::unique_ptr<guard::Guard> g);

// What NewEncoders makes: the H.264 registry and the function that makes the software codec
// usable (asking through the consent function it was given when a download is needed).
struct Encoders {
  std::unique_ptr<encode::Registry> Registry;
  std::function<base::Error(const base::Context&)> Ensure;
};

// What the controller starts on this desktop: the input shield and the encoders when the first
// request arrives, a capturer for each session. Called from the controller's and the session
// host's tasks; an exception is the call's error.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Starts the input shield; the sink (the redaction registry's) outlives the guard.
  virtual base::Result<std::shared_ptr<Guard>> StartGuard(const base::Context& ctx,
                                                          guard::RectSink& sink) = 0;
  // The desktop's capturer, for one session.
  virtual base::Result<std::unique_ptr<capture::Capturer>> Capture() = 0;
  // Once, in New: ask is the codec question, valid until the controller is destroyed.
  virtual base::Result<Encoders> NewEncoders(openh264::ConsentFunc ask) = 0;
};

// What New cannot do without; each outlives the controller.
struct Required {
  host::Emitter& Emitter;
  consentwin::WindowFactory& Windows;
  host::Desktop& Desktop;
};

// What the controller reads from the settings, the preferences and the runtime each time it
// needs it. Each reading's default is what the shell's not giving it has always meant, so a
// shell overrides only what it has. Called from the controller's, the consent windows' and the
// session host's tasks; what an exception counts as is said on each reading.
class LiveSettings {
 public:
  virtual ~LiveSettings() = default;
  // The name the viewer is told, read when New runs and at each acceptance. Empty (the
  // default, and an exception): the session host's own.
  virtual std::string HostName() { return {}; }
  // Whether the device is blocked. Default: nobody. A request while paused from a blocked
  // device goes on to the session host, which refuses it as blocked; an exception blocks nobody
  // there and blocks the request in the session host.
  virtual bool Blocked([[maybe_unused]] std::string_view deviceID) { return false; }
  // Incoming requests are declined as paused. Default and exception: not paused.
  virtual bool Paused() { return false; }
  // The consent window beeps, and flashes, when it opens. Default and exception: no.
  virtual bool Sound() { return false; }
  virtual bool Flash() { return false; }
  // The live chat switch, read as each session starts. None (the default): the settings
  // store's, or, without a store, chat whenever Config::Chat offers it. An exception: off.
  virtual std::optional<bool> ChatEnabled() { return std::nullopt; }
  // Sessions use relays only, read as each session starts. None (the default):
  // Config::RTC.RelayOnly. An exception: relays only.
  virtual std::optional<bool> RelayOnly() { return std::nullopt; }
  // The relay servers offered to sessions. Default and exception: none.
  virtual std::optional<kep::TURNInfo> TURN() { return std::nullopt; }
};

// The stores the controller and its session host keep records in and read from. Each may be
// missing (null) and each outlives the controller.
struct Stores {
  // Audit records and the earlier sessions a consent prompt counts; none: neither.
  AuditLog* Audit = nullptr;
  // The clipboard's and, without a live chat switch, chat's settings; none: the clipboard is
  // not restricted by the settings, and chat follows Config::Chat.
  SettingsStore* Settings = nullptr;
  // Where the keys of viewers are pinned; none: nothing is pinned.
  session::PinStore* Pins = nullptr;
  // A second sink of the consent engine's records, after the audit log's.
  consent::AuditSink* ConsentAudit = nullptr;
};

class promptCounter;

// The control panel as the controller drives it; outlives the controller.
class PanelPlug {
 public:
  virtual ~PanelPlug() = default;
  // New, after the session host exists: start on it (and its consent engine). The host
  // outlives every call of the panel's until Stop.
  virtual void Start(session::Host& host) = 0;
  // The event fan-out, after the secure-desktop check.
  virtual void Event(const session::Event& ev) = 0;
  // Close, after every task was joined; only once Start ran.
  virtual void Stop() = 0;
};

// The annotation overlay as the controller drives it; outlives the controller.
class OverlayPlug {
 public:
  virtual ~OverlayPlug() = default;
  // New, before the session host is made: the annotation model, or null when the overlay did
  // not start.
  virtual overlay::Model* Start() = 0;
  // New, once the consent engine exists and the overlay runs: subscribes the overlay's
  // suppression to the engine and returns the undo function (empty: nothing to undo).
  virtual std::function<void()> Subscribe(consent::Engine& engine) = 0;
  // Every failure of New after the overlay started, and the end of Close.
  virtual void Close() = 0;
};

// The places where the control panel, the annotation overlay, extra trust and the
// secure-desktop path plug into the controller. Every member may be empty; an empty member
// leaves its step out. Each is called from the step of New, the event fan-out or Close named
// on it (for the panel and the overlay, on their interfaces).
struct Attach {
  // ---- blocking a viewer from a consent window (the host page service's block function)
  std::function<void(const std::string& peerID)> OnBlock;

  // ---- the control panel and the annotation overlay
  PanelPlug* Panel = nullptr;
  OverlayPlug* Overlay = nullptr;

  // ---- extra trust
  // The session host's trust source.
  consent::TrustSource* Trust = nullptr;
  // Wraps the audit writer (a counting writer of the extra-trust manager).
  std::function<session::AuditWriter*(session::AuditWriter*)> TrustAudit;
  // New, after the session host exists: attach it and start the sweep with New's context. The
  // host uses the controller's hub, prompter and encoders: whoever keeps it must let it go (and
  // join the sweep) before the controller is destroyed.
  std::function<void(std::shared_ptr<session::Host>, const base::Context&)> TrustAttach;

  // ---- the secure-desktop path
  // New, before the session host is made and before SecureCapture: the counter of open consent
  // prompts that the session host's prompter is (what the secure path's allowed check reads).
  // Valid until the controller is destroyed.
  std::function<void(const promptCounter&)> SecurePrompts;
  // New, before the session host is made: wraps the capture function and the injector.
  std::function<std::function<base::Result<std::unique_ptr<capture::Capturer>>()>(
      std::function<base::Result<std::unique_ptr<capture::Capturer>>()>)>
      SecureCapture;
  input::Injector* SecureInjector = nullptr;
  // Whether Ctrl+Alt+Del can be sent now; none where it never can, and then the sessions do not
  // offer it.
  std::function<bool()> SASAvailable;
  // Shown by the consent windows: whether the secure-desktop input path is available.
  std::function<bool()> SecureInput;
  // The event fan-out, first after transport logging.
  std::function<void(const session::Event&)> SecureEpisodeEvent;
  // The secure desktop's emergency queue; watched from New until Close.
  base::Queue<bool>* SecureEmergency = nullptr;
  // New, last step: starts the secure audit loop and the answers watcher in the controller's
  // task group (joined by Close).
  std::function<void(base::TaskGroup&)> SecureStart;
};

// What the shell gives New besides the Required parts. Every member may be left as it is; a
// missing one switches its feature off.
struct Config {
  std::optional<base::Logger> Logger;  // none: the process's default logger
  // None: every reading at its default.
  std::shared_ptr<LiveSettings> Live;
  host::Stores Stores;
  consentwin::ExcludeFunc Exclude;
  input::Injector* Injector = nullptr;
  // How long a consent window's page has to attach before its prompt is denied; zero: the
  // prompter's default.
  base::Duration PromptOpenDeadline{};
  std::function<void()> ShowMain;
  std::optional<session::AudioConfig> Audio;
  std::shared_ptr<clipboard::OS> Clipboard;
  std::optional<session::FilesConfig> Files;
  bool Chat = false;
  bool Record = false;
  bool NoCursor = false;
  kep::AppInfo App;
  rtc::Config RTC;
  webrtc::Stack* WebRTC = nullptr;
  std::function<void(const session::Event&)> OnSessionEvent;
  base::Duration CodecAskTimeout{};  // 60 s when 0 or less
  host::Attach Attach;
};

namespace internal {
class codecAsk;
class hub;
class pausedTable;
struct controllerAccess;
}  // namespace internal

class Controller {
 public:
  // Builds everything and starts the watchers; starts neither the shield, the codec nor the
  // session host's loop. Errors: "host: encoders: %w", "host: consent prompter: %w", "host:
  // session host: %w", "host: bind prompter: %w".
  static base::Result<std::unique_ptr<Controller>> New(const base::Context& ctx, Required req,
                                                       Config cfg,
                                                       base::Clock& clock = base::SystemClock());
  // Close.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Admits one verified request: it is handed to the session host or answered before this
  // returns, unless the viewer withdrew it. Runs on a task of its own per request.
  void Handle(const base::Context& ctx, std::shared_ptr<session::Incoming> in);
  // Ends every session with "host_closed", cancels and joins every task the controller started,
  // stops the panel and the shield and closes the overlay. Any number of calls.
  void Close();

  // Starts the input shield if it is not running and returns the lazy shield. Errors: ctx's
  // error while waiting for the start slot, ErrControllerClosed, "%w: %w" with
  // ErrGuardUnavailable.
  base::Result<consentwin::Shield*> EnsureProtection(const base::Context& ctx);
  // Installs (or, with an empty function, removes) what the emergency handling calls after
  // ending every session.
  void SetEmergencyHook(std::function<void()> hook);

  consent::Engine& Engine() { return host_->Engine(); }
  session::Host& Host() { return *host_; }
  consentwin::Prompter& Prompter() { return *prompter_; }
  consentwin::Service ConsentService() { return consentwin::Service(*prompter_); }
  std::shared_ptr<redact::Registry> Redact() const { return host_->Redact(); }

  // The codec question of the page: the open question, if any.
  std::optional<CodecNotice> CodecQuestion() const;
  // The user's answer to question id: ErrNoCodecQuestion when it is not the open one.
  base::Error AnswerCodec(std::string_view id, bool yes);

  // Emits "host:notice".
  void Notice(const NoticeEvent& ev);

  struct lazyShield;
  struct guardRun;

 private:
  friend struct internal::controllerAccess;
  Controller(Required req, Config cfg, base::Clock& clock);

  void fanOut(const session::Event& ev);
  void watchGuard(std::shared_ptr<guardRun> g);
  void guardStopped(const std::shared_ptr<guardRun>& g, const base::Error& err);
  void emergency(std::string_view desktop);
  void startHost();

  // ---- the steps of New
  base::Error openEncoders();
  base::Error openPrompter();
  session::Config sessionConfig();
  // The live readings as the session host's switches.
  std::function<bool()> chatSwitch() const;
  std::function<bool()> relaySwitch() const;
  std::function<bool(std::string_view)> blockedList() const;
  std::string hostNameNow() const;
  base::Error attachParts(const base::Context& ctx);
  bool securePath() const;

  // ---- admission (admission.cpp)
  void declinePaused(std::shared_ptr<session::Incoming> in);
  base::Error ensure(const base::Context& ctx);
  base::Error ensureLocked(const base::Context& ctx);
  base::Error ensureGuard();
  base::Error useHardwareOnly(const base::Context& ctx);
  void refuse(session::Incoming& in, const base::Error& err);
  void reject(session::Incoming& in, std::string_view reason);
  bool deliver(const base::Context& ctx, std::shared_ptr<session::Incoming> in);

  host::Emitter* emitter_;
  consentwin::WindowFactory* windows_;
  host::Desktop* desktop_;
  Config cfg_;
  // cfg_.Live, or the defaults.
  std::shared_ptr<LiveSettings> live_;
  base::Logger log_;
  base::Clock* clock_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::unique_ptr<internal::hub> hub_;
  base::Queue<bool> bring_{1};  // the start slot
  std::unique_ptr<lazyShield> lazy_;
  std::unique_ptr<internal::codecAsk> ask_;
  std::unique_ptr<internal::pausedTable> paused_;
  std::function<base::Error(const base::Context&)> ensureCodec_;
  std::unique_ptr<encode::Registry> source_;
  std::unique_ptr<encode::Registry> gated_;
  std::shared_ptr<std::atomic<bool>> hwOnly_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::shared_ptr<const std::function<void()>>> hook_;
  std::unique_ptr<consentwin::Prompter> prompter_;
  // The consent windows, with the viewer's earlier sessions filled in.
  std::unique_ptr<consent::Prompter> recall_;
  // The session host's prompter: the consent windows, with the open prompts counted.
  std::unique_ptr<promptCounter> prompts_;
  std::unique_ptr<session::AuditWriter> ownAudit_;
  overlay::Model* overlay_ = nullptr;
  std::function<void()> overlayUndo_;
  std::shared_ptr<session::Host> host_;
  bool built_ = false;  // New got as far as the panel

  std::mutex mu_;
  std::shared_ptr<guardRun> guard_;  // guarded by mu_
  bool running_ = false;             // guarded by mu_
  bool closed_ = false;              // guarded by mu_

  // Last, so that it is joined before anything its tasks use goes.
  std::unique_ptr<base::TaskGroup> wg_;
};

}  // namespace kestrova::host
