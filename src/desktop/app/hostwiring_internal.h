// Internals of the host wiring, for its tests.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/audit/audit.h"
#include "agent/capture/capture.h"
#include "agent/encode/openh264/loader.h"
#include "agent/guard/guard.h"
#include "agent/input/input.h"
#include "agent/input/windows/native.h"
#include "agent/session/beacon.h"
#include "agent/session/config.h"
#include "agent/settings/settings.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/task.h"
#include "desktop/account/account.h"
#include "desktop/accountauth/accountauth.h"
#include "desktop/accounthistory/accounthistory.h"
#include "desktop/annotate/annotate.h"
#include "desktop/app/accountwire.h"
#include "desktop/app/hostwiring.h"
#include "desktop/app/runtime.h"
#include "desktop/app/tray.h"
#include "desktop/app/viewer.h"
#include "desktop/app/viewerkeys.h"
#include "desktop/autostart/autostart.h"
#include "desktop/consentwin/consentwin.h"
#include "desktop/host/adapters.h"
#include "desktop/host/auditlog.h"
#include "desktop/host/controller.h"
#include "desktop/host/extratrust.h"
#include "desktop/host/netpolicy.h"
#include "desktop/netprefs/netprefs.h"
#include "desktop/service/client.h"
#include "desktop/service/protocol.h"
#include "identity/pins.h"
#include "platform/net/http.h"
#include "platform/webrtc/stack.h"
#include "platform/webview/webview.h"

namespace kestrova::app {

namespace internal {

// How long a consent window's page has to attach. The page engine starts a web process for
// each window: about a second here, but up to ten on a busy machine, and a page that comes too
// late denies the request (and the host then turns that viewer away for a while). Under the
// development switch each prompt is a whole browser of its own.
inline constexpr base::Duration kPromptOpenDeadline = std::chrono::seconds(10);
inline constexpr base::Duration kDevPromptOpenDeadline = std::chrono::seconds(20);

// ---- What the wiring takes from the system; tests replace any part.
struct hostDeps {
  // The consent and panel windows over the application.
  std::function<std::unique_ptr<consentwin::WindowFactory>(webview::App*)> windows;
  // The process's hook engine; empty: the X11 engine.
  hookShare::StartFunc hookStart;
  // The guard's window functions; null: the X11 ones.
  guard::WindowAPI* guardWindows = nullptr;
  // Whether the X11 ones count the windows of this process's child processes as its own: the
  // development switch draws every window in a browser the program starts.
  bool guardChildWindows = false;
  base::Duration promptOpenDeadline{};  // zero: the prompter's default
  // Capture backends in the order tried.
  std::vector<capture::Candidate> capture;
  // The injector over the display, asking the protected windows' rules before it sends.
  std::function<base::Result<std::unique_ptr<input::Injector>>(windows::Shield)> injector;
  host::ClipboardOpener clipboard;
  // Whether a default sound output exists.
  std::function<bool()> audioAvailable;
  // The system service's dial; empty: the link is never available.
  std::function<base::Result<std::unique_ptr<service::Client>>(const base::Context&)> dial;
  std::function<base::Result<std::vector<capture::Monitor>>()> monitors;
  // The operating system's interface language tag.
  std::function<std::string()> systemLanguage;
  // The operating system's name for this computer.
  std::function<base::Result<std::string>()> computerName;
  // The OpenH264 library folder.
  std::function<base::Result<std::filesystem::path>()> openh264Dir;
  // Whether the distribution's OpenH264 library opens; empty: try it.
  std::function<bool()> systemCodec;
  // Applies a retention to the audit log.
  std::function<base::Error(audit::Log&, const base::Context&, int days)> setRetention;
  // The operating-system user check (link confirmation and extra trust).
  std::shared_ptr<accountauth::UserCheck> userCheck;
  // The WebRTC stack sessions run on; an error leaves sessions unable to connect.
  std::function<base::Result<std::unique_ptr<webrtc::Stack>>()> webrtc;
  // Sessions gather loopback candidates only (a viewer on the same machine in tests).
  bool loopbackOnly = false;
  netprefs::SystemSource systemProxy;
  // The annotation overlay's window and capture exclusion; empty: the platform's own.
  annotate::WindowFactory overlayWindow;
  annotate::ExcludeFunc overlayExclude;
  // The sealer's master-key folder; empty: none added to the protected folders.
  std::string sealerDir;
  base::Clock* clock = &base::SystemClock();
};

// The system's parts.
hostDeps realDeps();

// ---- Small parts

// One atomically replaced lock source; "no input control" while none is set.
class lockProxy final : public settings::LockSource {
 public:
  bool InputControlActive() override;
  void Set(std::function<bool()> source);

 private:
  std::atomic<std::shared_ptr<const std::function<bool()>>> src_;
};

// Broadcasts one event with one payload to every window of the application.
class webviewEmitter final : public host::Emitter {
 public:
  explicit webviewEmitter(webview::App& app) : app_(&app) {}
  void Emit(std::string_view name, std::string_view payloadJSON) override;

 private:
  webview::App* app_;
};

// The running input guard as the host's Guard: the consent windows' shield over it and the
// emergency presses forwarded to a queue of one (a press while a token waits is dropped).
class guardHandle final : public host::Guard {
 public:
  // Starts the forwarder.
  guardHandle(std::function<void()> release, std::unique_ptr<guard::Guard> g,
              std::unique_ptr<consentwin::Shield> shield);
  ~guardHandle() override;
  consentwin::Shield& Shield() override { return *shield_; }
  // The running guard's injected-input rules; they outlive the guard's Close (and then protect
  // nothing).
  guard::InjectedInputShield& inputShield() { return g_->Shield(); }
  base::Queue<guard::EmergencyEvent>& Emergency() override { return emergency_; }
  base::Queue<base::Error>& Errors() override { return g_->Errors(); }
  // Stops the forwarder, cancels the guard, lets go of the hook engine. Once.
  void Close() override;

 private:
  std::function<void()> release_;
  std::unique_ptr<guard::Guard> g_;
  std::unique_ptr<consentwin::Shield> shield_;
  base::Queue<guard::EmergencyEvent> emergency_{1};
  std::once_flag closeOnce_;
  base::TaskGroup forwarder_;  // its context is the stop signal; Wait is the done signal
};

// Acquires the shared hook engine and starts the guard on it. windows: null for the X11 window
// functions (child_windows: see guard::OpenX11Windows). Errors: the engine's start error,
// "start the emergency hotkey: %w", the shield's.
base::Result<std::shared_ptr<host::Guard>> startGuard(const base::Context& ctx, hookShare& share,
                                                      guard::RectSink& sink,
                                                      guard::WindowAPI* windows = nullptr,
                                                      bool child_windows = false);

// The runtime as the beacon fleet's sink.
class runtimeBeacons final : public session::BeaconSink {
 public:
  explicit runtimeBeacons(Runtime& rt) : rt_(&rt) {}
  base::Error SendBeacon(const base::Context& ctx, const kep::SessionBeacon& beacon) override;
  // The current client's announced interval; zero without one.
  base::Duration interval() const;

 private:
  Runtime* rt_;
};

// The monitors' rectangles by index for the annotation overlay, enumerated at most once a
// second; an enumeration error keeps the list made before.
class monitorCache {
 public:
  monitorCache(std::function<base::Result<std::vector<capture::Monitor>>()> enumerate,
               base::Clock& clock)
      : enumerate_(std::move(enumerate)), clock_(&clock) {}
  std::vector<annotate::Rect> Monitors();

 private:
  std::function<base::Result<std::vector<capture::Monitor>>()> enumerate_;
  base::Clock* clock_;
  std::mutex mu_;
  std::vector<annotate::Rect> list_;  // guarded by mu_
  std::optional<base::Duration> at_;  // guarded by mu_; monotonic time of list_
};

std::string sanitizeName(std::string_view name);
std::string hostName(std::string_view deviceName,
                     const std::function<base::Result<std::string>()>& computerName);
service::Lang indicatorLang(std::string_view language, const std::function<std::string()>& system);
std::string beaconVersion(std::string_view appVersion);
std::string beaconPlatform(std::string_view platform);

// The calling window of a bound page call, kept in the call's context.
struct callerWindow {
  std::string name;
};
base::Context withCaller(const webview::CallContext& call);
bool callerIsMainWindow(const base::Context& ctx);

// The folders received files may never go to and whose browsing is always sensitive, besides
// the data directory: the configuration directory, then the key store's, the sealer's and the
// support edition's persistent folder, each once and only when absolute.
std::vector<std::string> forbiddenFolders(const std::string& configDir, const HostOptions& o,
                                          const std::string& sealerDir);
// Whether path lies in one of folders.
std::function<bool(std::string_view)> sensitiveIn(std::vector<std::string> folders);

// The encoder registry: "mf-h264" (never available here) and "openh264" with its loader.
// The ensure function succeeds at once while the distribution's library opens (systemCodec;
// null: try to open it), else it is the loader's. Errors: "OpenH264 directory: %w", "register
// the hardware encoder: %w", "register the OpenH264 encoder: %w".
base::Result<host::Encoders> newEncoders(
    openh264::ConsentFunc ask, std::function<bool()> hardwareOff, const base::Logger& log,
    const std::function<base::Result<std::filesystem::path>()>& dir,
    std::function<bool()> systemCodec = nullptr);

// The session audio factories, or none (logged) without a sound output.
std::optional<session::AudioConfig> audioConfig(const base::Logger& log,
                                                const std::function<bool()>& available);

// ---- The host base

// One part's teardown, run when the handle goes. An owner declares each handle right after
// the part it undoes, so that the owner's destruction, in reverse declaration order, is the
// whole teardown; a teardown that throws keeps none of the others from running.
class undo {
 public:
  undo() = default;
  explicit undo(std::function<void()> fn) : fn_(std::move(fn)) {}
  undo(const undo&) = delete;
  undo& operator=(const undo&) = delete;
  // Runs what it held before, then holds o's.
  undo& operator=(undo&& o) noexcept {
    run();
    fn_ = std::exchange(o.fn_, nullptr);
    return *this;
  }
  ~undo() { run(); }

 private:
  void run() noexcept {
    if (auto fn = std::exchange(fn_, nullptr)) {
      base::IgnoreError(base::CatchPanicVoid(fn), "every part goes, whatever one before did");
    }
  }
  std::function<void()> fn_;
};

// The host's audit log over the history's tapped log.
class tappedAudit final : public host::AuditLog {
 public:
  explicit tappedAudit(std::shared_ptr<accounthistory::AuditLog> log) : log_(std::move(log)) {}
  base::Error Write(const base::Context& ctx, const audit::Subject& subject,
                    const audit::Event& event) override {
    return log_->Write(ctx, subject, event);
  }
  base::Result<std::vector<audit::Entry>> Entries(const base::Context& ctx) override {
    return log_->Entries(ctx);
  }

 private:
  std::shared_ptr<accounthistory::AuditLog> log_;
};

// The settings manager as the controller's store.
class settingsStore final : public host::SettingsStore {
 public:
  explicit settingsStore(settings::Manager& m) : m_(&m) {}
  settings::Settings Get() override { return m_->Get(); }
  std::pair<settings::Settings, base::Error> Update(
      const settings::Manager::ChangeFunc& change) override {
    return m_->Update(change);
  }

 private:
  settings::Manager* m_;
};

// Its members are declared in the order they are made, each teardown right after its part:
// destroying the base is its whole teardown, the beacons first and the audit log last.
struct hostBase {
  ~hostBase();

  base::Logger log;
  std::string configDir;
  // What the fields below stand on.
  Runtime* rt = nullptr;
  webview::App* app = nullptr;
  HostOptions opts;
  hostDeps deps;

  std::shared_ptr<lockProxy> lock = std::make_shared<lockProxy>();
  std::shared_ptr<audit::KeyStore> auditKeys;  // outlives alog, which uses it
  std::unique_ptr<audit::Log> alog;
  undo closeAudit;  // logs a failing close
  std::unique_ptr<host::LogAudit> plainAudit;
  std::shared_ptr<settings::Manager> mgr;
  undo closeSettings;
  std::unique_ptr<netprefs::Store> prefs;
  std::unique_ptr<host::NetprefsStore> network;
  std::unique_ptr<settingsStore> settingsView;
  std::unique_ptr<autostart::Store> autostart;
  undo uiLanguage;  // the runtime's language source reads mgr
  std::shared_ptr<identity::PinStore> pins;
  std::unique_ptr<webviewEmitter> emitter;
  std::function<void(std::string_view, std::string_view)> emitNetwork;
  PauseTray* tray = nullptr;
  undo pauseHandler;  // the tray's handler calls into this base
  std::atomic<std::shared_ptr<account::Service>> accountSvc;
  std::shared_ptr<AccountHistory> history;
  std::unique_ptr<tappedAudit> historyAudit;
  host::AuditLog* auditLog = nullptr;
  std::function<void(std::string_view, const std::string&)> viewerEmit;
  std::shared_ptr<account::Emitter> accountEvents;
  std::function<void(const session::Event&)> onSession;
  std::function<void(std::string_view sid, bool relayed)> onTransport;
  std::unique_ptr<runtimeBeacons> beaconSink;
  std::unique_ptr<session::BeaconFleet> fleet;  // closes when it goes
  std::unique_ptr<host::ExtraTrust> extra;
  std::unique_ptr<consentwin::WindowFactory> windows;
  std::vector<std::string> forbidden;

  // ---- the pause switch
  bool paused();
  void networkChanged(const netprefs::Prefs& p);
  bool relayOnly();
  void setPaused(bool wanted);
};

// Resolves the audit folder and key store, opens the audit log and the settings manager and
// applies the audit retention.
base::Error openState(hostBase& b, const base::Context& ctx);
// Never fails: a damaged or unverifiable file gives the salvaged preferences, and with a tamper
// writer one "settings.tamper" record.
std::unique_ptr<netprefs::Store> openNetprefs(const base::Context& ctx, const std::string& path,
                                              std::shared_ptr<keystore::Store> keys,
                                              netprefs::Signer signer, audit::Log* tamper,
                                              const base::Logger& log);
base::Result<std::unique_ptr<hostBase>> newHostBase(const base::Context& ctx, webview::App& app,
                                                    Runtime& rt, HostOptions opts, hostDeps deps);
void wireBeacons(hostBase& b);

// The viewer's page methods, bound as ordered; errors reach the page as the viewer marshals
// them.
webview::Service viewerBinding(std::shared_ptr<Viewer> svc);

// The whole wiring with the given system parts.
base::Result<HostCloser> attachHost(const base::Context& ctx, webview::App& app, Runtime& rt,
                                    HostOptions opts, hostDeps deps);

}  // namespace internal
}  // namespace kestrova::app
