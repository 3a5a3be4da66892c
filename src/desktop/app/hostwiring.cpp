#include "desktop/app/hostwiring.h"

#include <chrono>
#include <utility>

#include "agent/audio/wasapi/wasapi.h"
#include "agent/capture/windows/gdi.h"
#include "agent/capture/windows/monitors.h"
#include "agent/clipboard/clipboard.h"
#include "agent/encode/openh264/loader.h"
#include "agent/input/windows/native.h"
#include "base/json.h"
#include "desktop/app/account.h"
#include "desktop/app/hostwindows.h"
#include "desktop/app/hostwiring_internal.h"
#include "desktop/app/restart.h"
#include "desktop/app/sessionopener.h"
#include "desktop/host/aiservice.h"
#include "desktop/host/annotations.h"
#include "desktop/host/panel.h"
#include "desktop/host/securewire.h"
#include "desktop/host/service.h"
#include "desktop/service/link.h"
#include "desktop/service/process.h"
#include "desktop/sessionwin/sessionwin.h"
#include "desktop/syslang/syslang.h"
#include "fsutil/fsutil.h"
#include "platform/paths/paths.h"
#include "platform/process/process.h"
#include "platform/sealer/filekey.h"
#include "platform/webrtc/gst/gst.h"
#include "platform/webview/devswitch.h"

namespace kestrova::app {

namespace internal {

namespace {

constexpr std::string_view kAppName = "kestrova";
constexpr std::string_view kAppPlatform = "linux";
constexpr std::string_view kHostServiceName = "/internal/desktop/host.Service";
constexpr std::string_view kAccountServiceName = "/internal/desktop/account.Service";
constexpr std::string_view kBrowserOpener = "/usr/bin/xdg-open";
constexpr base::Duration kTransparencyAuditLimit = std::chrono::seconds(10);

// ---- adapters over the identity's pin store

class sessionPins final : public session::PinStore {
 public:
  explicit sessionPins(std::shared_ptr<identity::PinStore> p) : p_(std::move(p)) {}
  base::Error Set(std::string_view peerID, const std::array<uint8_t, 32>& key) override {
    return p_->Set(peerID, crypto::ByteView(key.data(), key.size()));
  }

 private:
  std::shared_ptr<identity::PinStore> p_;
};

// Protects through whichever guard runs now.
class currentShield final : public consentwin::Shield {
 public:
  base::Result<std::shared_ptr<consentwin::Protection>> Protect(consentwin::Handle hwnd,
                                                                const guard::Kind& kind) override {
    auto g = guard_.load();
    if (!g) return base::Fail(host::ErrNoShield);
    return g->Shield().Protect(hwnd, kind);
  }
  void set(std::shared_ptr<host::Guard> g) {
    // The guard's own injected-input rules, when it is the wiring's guard.
    rules_.store(std::dynamic_pointer_cast<guardHandle>(g));
    guard_.store(std::move(g));
  }

  // The injector's questions, answered by the newest guard's rules. Before the first guard
  // nothing is protected (and no session can be admitted without one).
  windows::Shield injectorShield(std::shared_ptr<currentShield> self) {
    windows::Shield s;
    s.Keyboard = [self](const winhook::KeyboardEvent& e) {
      auto g = self->rules_.load();
      return g ? g->inputShield().Keyboard(e) : winhook::ActionPass;
    };
    s.Mouse = [self](const winhook::MouseEvent& e) {
      auto g = self->rules_.load();
      return g ? g->inputShield().Mouse(e) : winhook::ActionPass;
    };
    return s;
  }

 private:
  std::atomic<std::shared_ptr<host::Guard>> guard_;
  std::atomic<std::shared_ptr<guardHandle>> rules_;
};

// The viewer as the session windows' ender.
class viewerEnder final : public sessionwin::Ender {
 public:
  explicit viewerEnder(std::shared_ptr<Viewer> v) : v_(std::move(v)) {}
  base::Error Cancel(std::string_view sid) override { return v_->Cancel(sid); }

 private:
  std::shared_ptr<Viewer> v_;
};

// ---- page arguments

base::Result<base::JSONValue> arguments(std::string_view service, std::string_view method,
                                        std::string_view args, size_t want) {
  auto v = base::ParseJSON(args);
  if (!v || v->kind != base::JSONKind::kArray || v->items.size() != want) {
    return base::Fail(
        base::Errorf("%s: %s: want %d arguments", service, method, static_cast<int>(want)));
  }
  return v;
}

base::Result<std::string> text(const base::JSONValue& v, std::string_view service,
                               std::string_view method) {
  if (v.kind != base::JSONKind::kString) {
    return base::Fail(base::Errorf("%s: %s: want a text argument", service, method));
  }
  return v.text;
}

template <class T>
base::Result<std::string> marshal(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return r->MarshalJSON();
}

// The account service's page methods.
webview::Service accountBinding(std::shared_ptr<account::Service> svc) {
  webview::Service s;
  s.name = std::string(kAccountServiceName);
  const std::string_view n = "account";
  auto one = [n](std::string_view method, std::string_view args) {
    return arguments(n, method, args, 1);
  };
  s.methods.emplace_back("GetState", [svc](const webview::CallContext&, std::string_view) {
    return base::Result<std::string>(svc->GetState().JSON());
  });
  s.methods.emplace_back(
      "Request",
      [svc, n](const webview::CallContext&, std::string_view args) -> base::Result<std::string> {
        auto a = arguments(n, "Request", args, 3);
        if (!a) return base::Fail(a.error());
        auto m = text(a->items[0], n, "Request");
        auto p = text(a->items[1], n, "Request");
        auto b = text(a->items[2], n, "Request");
        if (!m || !p || !b) return base::Fail(!m ? m.error() : !p ? p.error() : b.error());
        auto r = svc->Request(*m, *p, *b);
        if (!r) return base::Fail(r.error());
        return r->JSON();
      });
  s.methods.emplace_back("LinkThisDevice",
                         [svc, one, n](const webview::CallContext&,
                                       std::string_view args) -> base::Result<std::string> {
                           auto a = one("LinkThisDevice", args);
                           if (!a) return base::Fail(a.error());
                           auto t = text(a->items[0], n, "LinkThisDevice");
                           if (!t) return base::Fail(t.error());
                           if (base::Error e = svc->LinkThisDevice(*t)) return base::Fail(e);
                           return std::string("null");
                         });
  s.methods.emplace_back(
      "SyncPresence",
      [svc](const webview::CallContext&, std::string_view) -> base::Result<std::string> {
        if (base::Error e = svc->SyncPresence()) return base::Fail(e);
        return std::string("null");
      });
  s.methods.emplace_back("OpenBrowser",
                         [svc, one, n](const webview::CallContext&,
                                       std::string_view args) -> base::Result<std::string> {
                           auto a = one("OpenBrowser", args);
                           if (!a) return base::Fail(a.error());
                           auto t = text(a->items[0], n, "OpenBrowser");
                           if (!t) return base::Fail(t.error());
                           if (base::Error e = svc->OpenBrowser(*t)) return base::Fail(e);
                           return std::string("null");
                         });
  s.methods.emplace_back("PutAvatar",
                         [svc, one, n](const webview::CallContext&,
                                       std::string_view args) -> base::Result<std::string> {
                           auto a = one("PutAvatar", args);
                           if (!a) return base::Fail(a.error());
                           auto t = text(a->items[0], n, "PutAvatar");
                           if (!t) return base::Fail(t.error());
                           auto r = svc->PutAvatar(*t);
                           if (!r) return base::Fail(r.error());
                           return r->JSON();
                         });
  s.methods.emplace_back("GetAvatar",
                         [svc, one, n](const webview::CallContext&,
                                       std::string_view args) -> base::Result<std::string> {
                           auto a = one("GetAvatar", args);
                           if (!a) return base::Fail(a.error());
                           auto t = text(a->items[0], n, "GetAvatar");
                           if (!t) return base::Fail(t.error());
                           auto r = svc->GetAvatar(*t);
                           if (!r) return base::Fail(r.error());
                           return r->JSON();
                         });
  return s;
}

}  // namespace

webview::Service viewerBinding(std::shared_ptr<Viewer> svc) {
  webview::Service s;
  s.name = std::string(kViewerBoundName);
  // The bridge takes a session's steps in a fixed order (the answer before the candidates it
  // enables), and the page makes its calls in that order without waiting for each one.
  s.ordered = true;
  for (std::string_view m : {"Connect", "ConfirmKeyChange", "SendAnswer", "SendIce", "SendIceDone",
                             "Activate", "IceServers", "ReportTransport", "Cancel", "End"}) {
    s.methods.emplace_back(std::string(m),
                           [svc, m](const webview::CallContext&, std::string_view args) {
                             return svc->Call(m, args);
                           });
  }
  s.marshal_error = [svc](const base::Error& err) { return svc->MarshalError(err); };
  return s;
}

namespace {

// The extra-trust methods, added to the host service's binding; every call carries its window.
void addExtraTrust(webview::Service& s, std::shared_ptr<host::ExtraTrustPage> page) {
  const std::string_view n = "host";
  auto unit = [](base::Error e) -> base::Result<std::string> {
    if (e) return base::Fail(e);
    return std::string("null");
  };
  s.methods.emplace_back("GetExtraTrust", [page](const webview::CallContext&, std::string_view) {
    return marshal(page->GetExtraTrust());
  });
  s.methods.emplace_back(
      "BeginExtraTrust",
      [page, n](const webview::CallContext& c, std::string_view args) -> base::Result<std::string> {
        auto a = arguments(n, "BeginExtraTrust", args, 1);
        if (!a) return base::Fail(a.error());
        auto sid = text(a->items[0], n, "BeginExtraTrust");
        if (!sid) return base::Fail(sid.error());
        return marshal(page->BeginExtraTrust(withCaller(c), *sid));
      });
  s.methods.emplace_back(
      "CommitExtraTrust",
      [page, n](const webview::CallContext& c, std::string_view args) -> base::Result<std::string> {
        auto a = arguments(n, "CommitExtraTrust", args, 3);
        if (!a) return base::Fail(a.error());
        auto token = text(a->items[0], n, "CommitExtraTrust");
        auto code = text(a->items[2], n, "CommitExtraTrust");
        if (!token || !code || a->items[1].kind != base::JSONKind::kArray) {
          return base::Fail(base::Errorf("%s: %s: bad arguments", n, "CommitExtraTrust"));
        }
        std::vector<std::string> rights;
        for (const auto& r : a->items[1].items) {
          auto t = text(r, n, "CommitExtraTrust");
          if (!t) return base::Fail(t.error());
          rights.push_back(*t);
        }
        return marshal(page->CommitExtraTrust(withCaller(c), *token, rights, *code));
      });
  s.methods.emplace_back("DisableExtraTrust",
                         [page, unit](const webview::CallContext&, std::string_view) {
                           return unit(page->DisableExtraTrust());
                         });
  s.methods.emplace_back("RevokeExtraTrust",
                         [page, unit](const webview::CallContext&, std::string_view) {
                           return unit(page->RevokeExtraTrust());
                         });
  s.methods.emplace_back("NotMeExtraTrust",
                         [page, unit](const webview::CallContext&, std::string_view) {
                           return unit(page->NotMeExtraTrust());
                         });
  s.methods.emplace_back("DismissExtraNotice",
                         [page, n, unit](const webview::CallContext&,
                                         std::string_view args) -> base::Result<std::string> {
                           auto a = arguments(n, "DismissExtraNotice", args, 1);
                           if (!a) return base::Fail(a.error());
                           auto sid = text(a->items[0], n, "DismissExtraNotice");
                           if (!sid) return base::Fail(sid.error());
                           return unit(page->DismissExtraNotice(*sid));
                         });
}

// The control panel as the place where secure-desktop episodes show, once it exists.
class panelIndicator final : public host::SecureIndicator {
 public:
  explicit panelIndicator(const std::atomic<host::Panel*>& panel) : panel_(&panel) {}
  void setSecureDesktop(bool shown) override {
    if (auto* p = panel_->load()) p->setSecureDesktop(shown);
  }
  void showSecureAnswer(std::string answer) override {
    if (auto* p = panel_->load()) p->showSecureAnswer(std::move(answer));
  }

 private:
  const std::atomic<host::Panel*>* panel_;
};

}  // namespace

// The desktop as the controller starts it: the guard on the process's hook engine (whose rules
// the injector then asks), the first capture backend that opens, and the encoders, the
// hardware one switched by the settings.
class hostDesktop final : public host::Desktop {
 public:
  hostDesktop(std::shared_ptr<hookShare> hooks, std::shared_ptr<currentShield> shield,
              settings::Manager& mgr, const base::Logger& log, const hostDeps& d)
      : hooks_(std::move(hooks)),
        shield_(std::move(shield)),
        mgr_(&mgr),
        log_(log),
        guardWindows_(d.guardWindows),
        guardChildren_(d.guardChildWindows),
        capture_(d.capture),
        openh264Dir_(d.openh264Dir),
        systemCodec_(d.systemCodec) {}

  base::Result<std::shared_ptr<host::Guard>> StartGuard(const base::Context& ctx,
                                                        guard::RectSink& sink) override {
    auto g = startGuard(ctx, *hooks_, sink, guardWindows_, guardChildren_);
    if (g) shield_->set(*g);
    return g;
  }
  base::Result<std::unique_ptr<capture::Capturer>> Capture() override {
    auto opened = capture::OpenFirst(capture_);
    if (!opened) return base::Fail(opened.error());
    return std::move(opened->capturer);
  }
  base::Result<host::Encoders> NewEncoders(openh264::ConsentFunc ask) override {
    return newEncoders(
        std::move(ask), [mgr = mgr_] { return mgr->Get().general.hardware_encoding_off; }, log_,
        openh264Dir_, systemCodec_);
  }

 private:
  std::shared_ptr<hookShare> hooks_;
  std::shared_ptr<currentShield> shield_;
  settings::Manager* mgr_;
  base::Logger log_;
  guard::WindowAPI* guardWindows_;
  bool guardChildren_;
  std::vector<capture::Candidate> capture_;
  std::function<base::Result<std::filesystem::path>()> openh264Dir_;
  std::function<bool()> systemCodec_;
};

struct hostState;

// The control panel as the controller drives it: made once the overlay's model is known.
class panelPlug final : public host::PanelPlug {
 public:
  explicit panelPlug(hostState& st) : st_(&st) {}
  void Start(session::Host& host) override;
  void Event(const session::Event& ev) override;
  void Stop() override;

 private:
  hostState* st_;
};

// The annotation overlay as the controller drives it.
class overlayPlug final : public host::OverlayPlug {
 public:
  explicit overlayPlug(hostState& st) : st_(&st) {}
  overlay::Model* Start() override;
  std::function<void()> Subscribe(consent::Engine& engine) override;
  void Close() override;

 private:
  hostState* st_;
};

// Everything the wiring made besides the host base. Its members are declared in the order they
// are made, each teardown right after its part, so that destroying the state is the whole
// teardown: the account service closes first, then the runtime's hooks go, the controller
// closes, extra trust's sweep and the overlay's watcher are joined, the controller itself goes,
// then the link, the clipboard, and last the base (the beacons, the settings, the audit log).
struct hostState {
  std::unique_ptr<hostBase> base;
  std::shared_ptr<hookShare> hooks;
  std::shared_ptr<viewerKeys> keys;
  std::shared_ptr<keyhook::Service> keyService;
  std::shared_ptr<clipboard::OS> clipboard;
  undo closeClipboard;
  std::unique_ptr<service::Link> link;  // closes when it goes
  std::unique_ptr<host::SecureDesktop> secureSource;
  std::unique_ptr<input::Injector> injector;
  std::unique_ptr<webrtc::Stack> stack;
  std::unique_ptr<monitorCache> monitors;
  std::unique_ptr<sessionPins> pins;
  std::shared_ptr<currentShield> shield = std::make_shared<currentShield>();
  std::unique_ptr<hostDesktop> desktop;
  std::unique_ptr<host::Annotations> annotations;
  overlayPlug overlayHooks{*this};
  std::unique_ptr<session::AuditWriter> countingAudit;
  // Set by the controller's attach steps while New runs, read by the parts made before it: the
  // overlay and the secure path. They cannot be made after it: the session host is made with
  // the overlay's model and the secure path's capture and input, and the overlay runs, asking
  // for the engine and the panel, from before the host exists. Stays once set.
  std::atomic<session::Host*> sessionHost{nullptr};
  std::unique_ptr<host::Panel> panel;
  // The panel, for the overlay and the secure path's indicator, made before it for the reason
  // above.
  std::atomic<host::Panel*> panelRef{nullptr};
  panelPlug panelHooks{*this};
  // Set by the panel's pause; read by the secure path's allowed check.
  std::atomic<bool> inputPaused{false};
  std::unique_ptr<panelIndicator> secureIndicator;
  std::shared_ptr<host::SecureAttachment> secure;
  // The consent windows' block button: the page service's blocking over the same stores, made
  // before the controller whose prompter calls it (the page service needs the controller).
  std::unique_ptr<host::Service> blocker;
  // Freed only after the tasks below, which reach its session host, were joined; closed
  // (closeController) before them.
  std::unique_ptr<host::Controller> controller;
  std::unique_ptr<base::TaskGroup> overlayTasks;  // joined when it goes
  std::unique_ptr<base::TaskGroup> trustTasks;    // joined when it goes, before the overlay's
  undo detachTrust;
  undo closeController;
  undo runtimeHooks;
  std::shared_ptr<Viewer> viewer;
  AccountService account;
  undo closeAccount;
  std::shared_ptr<host::Service> service;
  std::shared_ptr<host::ExtraTrustPage> extraPage;
  std::shared_ptr<sessionOpener> opener;
  std::shared_ptr<sessionwin::Service> windows;

  // ---- before the controller (attachHost)
  base::Error startKeys(const base::Context& ctx, const hostDeps& d, const base::Logger& log);
  void openSystemParts();
  host::Config controllerConfig(const base::Context& ctx);
  void attachOverlay(host::Attach& at, const base::Context& ctx);
  void attachTrust(host::Attach& at, const base::Context& ctx);
  void attachSecure(host::Attach& at);
  void startPanel(session::Host& h);
  // ---- after it (finish)
  void hookRuntime();
  base::Error openViewer(const base::Context& ctx);
  base::Error openAccount();
  void openHostService(const base::Context& ctx);
  host::ServiceDeps serviceDeps(const base::Context& ctx);
  base::Error bindPages();
};

// 2. The process's one hook engine, shared by the system-key capture and the guard; 3. the
// system-key capture and its service.
base::Error hostState::startKeys(const base::Context& ctx, const hostDeps& d,
                                 const base::Logger& log) {
  hooks = std::make_shared<hookShare>(ctx, winhook::Options{}, d.hookStart);
  keys = viewerKeys::newViewerKeys(hooks, log, engineKeyGrab(hooks));
  if (!keys) return base::Errorf("create the system-key capture: %w", keyhook::ErrNilController);
  auto ks =
      keys->Tracker()
          ? keys->Tracker()->Service()
          : base::Result<std::shared_ptr<keyhook::Service>>(base::Fail(keyhook::ErrNilController));
  if (!ks) return base::Errorf("create the system-key service: %w", ks.error());
  keyService = *ks;
  return {};
}

// 5. - 9. The consent windows, the clipboard, the secure-desktop link, the injector, the WebRTC
// stack sessions run on, the annotation monitors and the pins.
void hostState::openSystemParts() {
  hostBase& b = *base;
  const hostDeps& d = b.deps;
  b.windows = d.windows ? d.windows(b.app) : nullptr;

  settings::Manager* mgr = b.mgr.get();
  clipboard = host::OpenClipboard([mgr] { return mgr->Get(); }, d.clipboard, b.log);
  if (clipboard) {
    closeClipboard =
        undo([c = clipboard] { base::IgnoreError(c->Close(), "the clipboard goes anyway"); });
  }

  service::LinkConfig lc;
  lc.Dial = d.dial;
  lc.Lang = [mgr, system = d.systemLanguage] {
    return indicatorLang(mgr->Get().general.language, system);
  };
  link = std::make_unique<service::Link>(std::move(lc), *d.clock);
  secureSource = std::make_unique<host::linkSecureDesktop<service::Link>>(*link);

  if (d.injector) {
    auto inj = d.injector(shield->injectorShield(shield));
    if (inj) {
      injector = std::move(*inj);
    } else {
      b.log.Warn("input injection unavailable", {{"err", inj.error()}});
    }
  }
  if (d.webrtc) {
    auto made = d.webrtc();
    if (made) {
      stack = std::move(*made);
    } else {
      b.log.Warn("WebRTC unavailable", {{"err", made.error()}});
    }
  }
  monitors = std::make_unique<monitorCache>(d.monitors, *d.clock);
  pins = std::make_unique<sessionPins>(b.pins);
  desktop = std::make_unique<hostDesktop>(hooks, shield, *b.mgr, b.log, d);
  b.forbidden = forbiddenFolders(b.configDir, b.opts, d.sealerDir);
}

namespace {

// The files' configuration of every session.
session::FilesConfig filesConfig(hostBase& b) {
  settings::Manager* mgr = b.mgr.get();
  session::FilesConfig files;
  files.DataDir = b.opts.DataDir;
  auto fc = host::FilesConfig([mgr] { return mgr->Get(); });
  files.DefaultDir = fc.default_dir;
  files.Limits = [limits = fc.limits] {
    host::FileLimits l = limits();
    xfer::Limits x;
    x.MaxFileSize = l.max_file_size;
    x.MaxFiles = static_cast<int>(l.max_files);
    return x;
  };
  files.ExtraForbidden = b.forbidden;
  files.ExtraSensitive = sensitiveIn(b.forbidden);
  return files;
}

// What the controller reads from the settings, the preferences and the runtime at each use.
class hostReadings final : public host::LiveSettings {
 public:
  explicit hostReadings(hostBase& b) : b_(&b) {}
  std::string HostName() override {
    return hostName(b_->mgr->Get().general.device_name, b_->deps.computerName);
  }
  bool Blocked(std::string_view id) override {
    for (const auto& blocked : b_->mgr->Get().security.blocked_ids) {
      if (blocked == id) return true;
    }
    return false;
  }
  bool Paused() override { return b_->paused(); }
  bool Sound() override { return b_->mgr->Get().general.sound_on_request; }
  bool Flash() override { return true; }
  std::optional<bool> RelayOnly() override { return b_->relayOnly(); }
  std::optional<kep::TURNInfo> TURN() override {
    auto [t, ok] = b_->rt->TURN();
    if (!ok) return std::nullopt;
    return t;
  }

 private:
  hostBase* b_;
};

}  // namespace

host::Config hostState::controllerConfig(const base::Context& ctx) {
  hostBase& b = *base;
  const hostDeps& d = b.deps;
  const base::Logger& log = b.log;
  host::Config cfg;
  cfg.Logger = log;
  cfg.Injector = injector.get();
  cfg.Live = std::make_shared<hostReadings>(b);
  cfg.Stores.Audit = b.auditLog;
  cfg.Stores.Settings = b.settingsView.get();
  cfg.Stores.Pins = pins.get();
  cfg.PromptOpenDeadline = d.promptOpenDeadline;
  cfg.ShowMain = b.opts.ShowMain;
  cfg.Audio = audioConfig(log, d.audioAvailable);
  cfg.Clipboard = clipboard;
  cfg.Files = filesConfig(b);
  cfg.Chat = true;
  cfg.Record = true;
  cfg.NoCursor = false;
  cfg.App.name = std::string(kAppName);
  cfg.App.version = b.opts.Version;
  cfg.App.platform = std::string(kAppPlatform);
  cfg.WebRTC = stack.get();
  cfg.RTC.Loopback = d.loopbackOnly;
  cfg.OnSessionEvent = b.onSession;

  // The parts that plug into the controller.
  attachOverlay(cfg.Attach, ctx);
  attachTrust(cfg.Attach, ctx);
  attachSecure(cfg.Attach);
  blocker = std::make_unique<host::Service>(serviceDeps(ctx));
  cfg.Attach.OnBlock = [s = blocker.get()](const std::string& peer) { s->blockPeer(peer); };
  cfg.Attach.Panel = &panelHooks;
  return cfg;
}

// The annotation overlay.
void hostState::attachOverlay(host::Attach& at, const base::Context& ctx) {
  hostBase& b = *base;
  settings::Manager* mgr = b.mgr.get();
  host::AnnotationHooks ah;
  ah.Logger = b.log;
  ah.Clock = b.deps.clock;
  ah.SettingsGet = [mgr] { return mgr->Get(); };
  ah.SettingsUpdate = [mgr](const settings::Manager::ChangeFunc& f) { return mgr->Update(f); };
  ah.Audit = b.auditLog;
  ah.EmitSettings = [em = b.emitter.get()](const settings::Settings& s) {
    em->Emit("host:settings", host::SettingsJSON(s));
  };
  hostState* sp = this;
  ah.Engine = [sp]() -> consent::Engine* {
    session::Host* h = sp->sessionHost.load();
    return h != nullptr ? &h->Engine() : nullptr;
  };
  ah.SessionHost = [sp] { return sp->sessionHost.load(); };
  ah.RefreshPanel = [sp] {
    if (auto* p = sp->panelRef.load()) p->refresh();
  };
  ah.Panel = [sp]() -> std::optional<host::PanelView> {
    auto* p = sp->panelRef.load();
    if (p == nullptr) return std::nullopt;
    host::PanelView v;
    v.Window = static_cast<uintptr_t>(p->windowHandle());
    return v;
  };
  ah.NewWindow = b.deps.overlayWindow;
  ah.Exclude = b.deps.overlayExclude;
  annotations = std::make_unique<host::Annotations>(std::move(ah));
  overlayTasks = std::make_unique<base::TaskGroup>(ctx);
  at.Overlay = &overlayHooks;
}

overlay::Model* overlayPlug::Start() {
  st_->annotations->startOverlay(*st_->overlayTasks,
                                 [m = st_->monitors.get()] { return m->Monitors(); });
  return st_->annotations->model();
}

std::function<void()> overlayPlug::Subscribe(consent::Engine& engine) {
  st_->annotations->subscribeSuspension(
      [&engine](std::function<void()> fn) { return engine.OnSuspend(std::move(fn)); });
  return nullptr;  // closeOverlay undoes the subscription
}

void overlayPlug::Close() { st_->annotations->closeOverlay(); }

// Extra trust, and the session host's pointer for the parts made before it.
void hostState::attachTrust(host::Attach& at, const base::Context& ctx) {
  hostState* sp = this;
  if (!base->extra) {
    at.TrustAttach = [sp](std::shared_ptr<session::Host> h, const base::Context&) {
      sp->sessionHost.store(h.get());
    };
    return;
  }
  host::ExtraTrust* et = base->extra.get();
  at.Trust = et;
  at.TrustAudit = [sp, et](session::AuditWriter* w) {
    sp->countingAudit = et->CountingAudit(w);
    return sp->countingAudit.get();
  };
  trustTasks = std::make_unique<base::TaskGroup>(ctx);
  detachTrust = undo([et] { et->Attach(static_cast<session::Host*>(nullptr)); });
  at.TrustAttach = [sp, et](std::shared_ptr<session::Host> h, const base::Context&) {
    sp->sessionHost.store(h.get());
    et->Attach(h.get());
    // The sweep ends with the wiring's group, before the controller goes.
    sp->trustTasks->Go([et](const base::Context& gctx) {
      et->Run(gctx);
      return base::Error();
    });
  };
}

// The secure-desktop path, when there is input to route through it. Without the service the
// link's probes answer false and the switch never leaves the desktop.
void hostState::attachSecure(host::Attach& at) {
  if (!injector) return;
  hostState* sp = this;
  host::SecureAttachConfig sa;
  sa.Src = secureSource.get();
  sa.Injector = injector.get();
  sa.SessionHost = [sp] { return sp->sessionHost.load(); };
  sa.InputPaused = [sp] { return sp->inputPaused.load(); };
  sa.Audit = base->auditLog;
  sa.Log = base->log;
  sa.Clock = base->deps.clock;
  secure = host::AttachSecure(at, std::move(sa));
  secureIndicator = std::make_unique<panelIndicator>(panelRef);
  if (secure) secure->SetPanel(secureIndicator.get());
}

void panelPlug::Start(session::Host& host) { st_->startPanel(host); }

void panelPlug::Event(const session::Event& ev) {
  if (auto* p = st_->panelRef.load()) p->onSessionEvent(ev);
}

void panelPlug::Stop() {
  if (auto* p = st_->panelRef.load()) p->stop();
}

void hostState::startPanel(session::Host& h) {
  hostState* sp = this;
  session::Host* hp = &h;
  webviewEmitter* em = base->emitter.get();
  host::PanelHooks ph;
  ph.Windows = base->windows.get();
  ph.Shield = shield.get();
  ph.Emit = [em](std::string_view event, const std::string& json) { em->Emit(event, json); };
  ph.SetInputPaused = [sp](bool paused) { sp->inputPaused.store(paused); };
  ph.PauseInput = [hp](bool paused) { hp->PauseInput(paused); };
  ph.Disconnect = [hp](const kep::SessionID& sid, std::string_view reason) {
    return hp->Disconnect(sid, reason);
  };
  ph.DisconnectAll = [hp](std::string_view reason) { hp->DisconnectAll(reason); };
  ph.SendChat = [hp](const kep::SessionID& sid, std::string_view text) {
    return hp->SendChat(sid, text);
  };
  ph.CancelTransfer = [hp](const kep::SessionID& sid, std::string_view xfer) {
    return hp->CancelTransfer(sid, xfer);
  };
  if (base->extra) {
    ph.ExtraName = [et = base->extra.get()](const std::string& peer) {
      return et->BindingName(peer);
    };
  }
  ph.Overlay = annotations->model();
  if (ph.Overlay != nullptr) {
    ph.StoreAnnotations = [a = annotations.get()](bool on) { return a->persistAnnotations(on); };
    ph.ApplyAnnotations = [a = annotations.get()](bool on) { a->applyAnnotations(on); };
  }
  ph.Clock = base->deps.clock;
  ph.Log = base->log;
  auto made = host::Panel::New(std::move(ph));
  if (!made) {
    base->log.Warn("the control panel is unavailable", {{"err", made.error()}});
    return;
  }
  panel = std::move(*made);
  panelRef.store(panel.get());
  panel->start(host::PanelEngineOf(h.Engine()));
}

// 1. The locks follow remote input control from now on; 2. the runtime's hooks.
void hostState::hookRuntime() {
  hostBase& b = *base;
  Runtime& rt = *b.rt;
  host::Controller* cp = controller.get();
  consent::Engine* e = &cp->Engine();
  b.lock->Set([e] { return e->InputControlActive(); });
  rt.SetBeforeReset([cp] { cp->Host().DisconnectAll("user"); });
  rt.SetResetLock([e] { return e->InputControlActive(); });
  host::AuditLog* auditLog = b.auditLog;
  webviewEmitter* em = b.emitter.get();
  rt.SetTransparencySink(NewTLogSink(
      [auditLog, clock = b.deps.clock](const TransparencyFailure& f) {
        audit::Subject s;
        s.PeerID = audit::PeerID(f.PeerID);
        auto [actx, cancel] =
            base::WithTimeout(base::Context::Background(), *clock, kTransparencyAuditLimit);
        base::Error e = auditLog->Write(actx, s, f.Event);
        cancel();
        return e;
      },
      b.log, [em](std::string_view name, const std::string& payload) { em->Emit(name, payload); }));
  rt.SetIncomingSink([cp](const base::Context& rctx, std::shared_ptr<IncomingRequest> req) {
    auto sig = req->Signal();
    if (!sig) {
      base::IgnoreError(req->Reject(rctx, kep::RejectBusy), "the viewer gives up by itself");
      return;
    }
    cp->Handle(rctx, session::liveIncoming(std::move(sig)));
  });
  runtimeHooks = undo([rp = &rt, lock = b.lock] {
    rp->SetTransparencySink(nullptr);
    rp->SetIncomingSink(nullptr);
    rp->SetBeforeReset(nullptr);
    rp->SetResetLock(nullptr);
    // The settings' lock stops reading the engine before the controller goes.
    lock->Set(nullptr);
  });
}

// 3. The viewer bridge.
base::Error hostState::openViewer(const base::Context& ctx) {
  hostBase& b = *base;
  ViewerParts vp;
  vp.Rt = b.rt;
  vp.Emit = b.viewerEmit;
  vp.OnTransport = b.onTransport;
  vp.Logger = b.log;
  auto made = b.opts.NewViewer ? b.opts.NewViewer(ctx, std::move(vp))
                               : base::Result<std::shared_ptr<Viewer>>(base::Fail(ErrNoViewer));
  if (!made) return base::Errorf("create viewer bridge: %w", made.error());
  viewer = *made;
  return {};
}

// 4. The account service.
base::Error hostState::openAccount() {
  hostBase& b = *base;
  auto openURL = b.opts.OpenURL ? b.opts.OpenURL : [](std::string_view url) {
    return startDetached(std::string(kBrowserOpener), {std::string(url)}, process::Environment());
  };
  auto made = NewAccountService(
      *b.rt, AccountControlActive(accountauth::ControlCheck(b.mgr.get())),
      AccountVerifyUser(accountauth::VerifyLink(b.deps.userCheck)),
      [openURL](std::string_view url) { return openURL(url); }, b.accountEvents);
  if (!made) return base::Errorf("create account service: %w", made.error());
  account = *made;
  if (account.close) closeAccount = undo(account.close);
  b.accountSvc.store(account.service);
  return {};
}

// 5. The host's page service and the extra-trust page.
void hostState::openHostService(const base::Context& ctx) {
  hostBase& b = *base;
  host::Controller* cp = controller.get();
  consent::Engine* e = &cp->Engine();
  host::ServiceDeps sd = serviceDeps(ctx);
  sd.InputControlActive = [e] { return e->InputControlActive(); };
  sd.CodecQuestion = [cp]() -> std::optional<std::string> {
    auto q = cp->CodecQuestion();
    if (!q) return std::nullopt;
    return q->JSON();
  };
  sd.AnswerCodec = [cp](std::string_view id, bool yes) { return cp->AnswerCodec(id, yes); };
  service = std::make_shared<host::Service>(std::move(sd));
  extraPage =
      std::make_shared<host::ExtraTrustPage>(b.extra.get(), callerIsMainWindow, ctx, *b.deps.clock);
}

// What the host's page services use besides the controller.
host::ServiceDeps hostState::serviceDeps(const base::Context& ctx) {
  hostBase& b = *base;
  webviewEmitter* em = b.emitter.get();
  host::ServiceDeps sd;
  sd.Settings = b.mgr.get();
  sd.Network = b.network.get();
  sd.Autostart = b.autostart.get();
  sd.Audit = b.auditLog;
  sd.KnownPins = [pins = b.pins](std::string_view id) -> std::optional<std::vector<uint8_t>> {
    auto k = pins->Get(id);
    if (!k) return std::nullopt;
    return std::vector<uint8_t>(k->begin(), k->end());
  };
  sd.NetworkChanged = [bp = &b](const netprefs::Prefs& p) { bp->networkChanged(p); };
  sd.Emit = [em](std::string_view name, std::string_view payload) { em->Emit(name, payload); };
  if (annotations) {
    sd.FollowAnnotations = [a = annotations.get()](bool on) { a->followAnnotationsSetting(on); };
  }
  sd.SystemLanguage = b.deps.systemLanguage;
  sd.Ctx = ctx;
  sd.Log = b.log;
  sd.Clock = b.deps.clock;
  return sd;
}

// The page services, in this order.
base::Error hostState::bindPages() {
  hostBase& b = *base;
  host::AIService ai;
  b.log.Info("this build carries no AI assistant (noai)");

  opener = std::make_shared<sessionOpener>(*b.app, keys);
  windows = sessionwin::Service::New(opener, std::make_shared<viewerEnder>(viewer));

  webview::Service hostBinding = service->Binding();
  addExtraTrust(hostBinding, extraPage);
  std::vector<webview::Service> bindings;
  bindings.push_back(accountBinding(account.service));
  bindings.push_back(panel ? panel->Binding() : webview::Service{});
  bindings.push_back(std::move(hostBinding));
  bindings.push_back(controller->ConsentService().Binding());
  bindings.push_back(ai.Binding());
  bindings.push_back(viewerBinding(viewer));
  bindings.push_back(windows->PageService());
  bindings.push_back(keyService->PageService());
  for (auto& s : bindings) {
    if (s.name.empty()) continue;
    if (base::Error e = b.app->Bind(std::move(s))) return base::Errorf("create host: %w", e);
  }
  return {};
}

namespace {

// Runs once: destroying the state is the host's teardown.
class stateCloser {
 public:
  explicit stateCloser(std::unique_ptr<hostState> st) : st_(std::move(st)) {}
  void close() {
    std::call_once(once_, [this] { st_.reset(); });
  }

 private:
  std::once_flag once_;
  std::unique_ptr<hostState> st_;
};

}  // namespace

base::Result<HostCloser> attachHost(const base::Context& ctx, webview::App& app, Runtime& rt,
                                    HostOptions opts, hostDeps deps) {
  // On every error below the state goes again, which undoes what was made.
  auto st = std::make_unique<hostState>();
  const base::Logger log = opts.Logger ? *opts.Logger : base::StderrLogger();
  opts.Logger = log;
  if (base::Error e = st->startKeys(ctx, deps, log)) return base::Fail(e);

  // 4. The host base.
  auto made = newHostBase(ctx, app, rt, opts, deps);
  if (!made) return base::Fail(made.error());
  st->base = std::move(*made);
  st->openSystemParts();

  // 10. The controller.
  const hostBase& b = *st->base;
  if (!b.windows) return base::Fail(base::Errorf("create host: %w", ErrNoConsentWindows));
  auto ctrl = host::Controller::New(ctx, host::Required{*b.emitter, *b.windows, *st->desktop},
                                    st->controllerConfig(ctx), *b.deps.clock);
  if (!ctrl) return base::Fail(base::Errorf("create host: %w", ctrl.error()));
  st->controller = std::move(*ctrl);
  st->closeController = undo([c = st->controller.get()] { c->Close(); });

  // 11. The rest, and the page services.
  st->hookRuntime();
  if (base::Error e = st->openViewer(ctx)) return base::Fail(e);
  if (base::Error e = st->openAccount()) return base::Fail(e);
  st->openHostService(ctx);
  if (base::Error e = st->bindPages()) return base::Fail(e);
  auto closer = std::make_shared<stateCloser>(std::move(st));
  return HostCloser([closer] { closer->close(); });
}

hostDeps realDeps() {
  hostDeps d;
  d.windows = [](webview::App* app) { return NewWebviewWindows(app); };
  d.guardChildWindows = webview::DevChromiumAllowed(false);
  d.promptOpenDeadline = d.guardChildWindows ? kDevPromptOpenDeadline : kPromptOpenDeadline;
  d.capture = windows::Backends();
  d.injector = [](windows::Shield shield) { return windows::NewNative(std::move(shield)); };
  d.clipboard = []() -> base::Result<std::shared_ptr<clipboard::OS>> { return clipboard::NewOS(); };
  d.audioAvailable = [] { return wasapi::Available(); };
  d.dial = [](const base::Context& c) { return service::DialService(c, base::StderrLogger()); };
  d.monitors = [] { return windows::EnumMonitors(); };
  d.systemLanguage = [] { return syslang::Tag(); };
  d.computerName = []() -> base::Result<std::string> {
    auto raw = fsutil::ReadFileLimited("/proc/sys/kernel/hostname", 256);
    if (!raw) return base::Fail(raw.error());
    return std::string(raw->begin(), raw->end());
  };
  d.userCheck = accountauth::SystemUserCheck();
  d.webrtc = [] { return webrtc::NewGstStack(); };
  d.systemProxy = [] { return netprefs::SystemProxy(); };
  auto sealer = sealer::UserKeyDir();
  if (sealer) d.sealerDir = sealer->string();
  return d;
}

}  // namespace internal

base::Result<HostCloser> AttachHost(const base::Context& ctx, webview::App& app, Runtime& rt,
                                    HostOptions opts) {
  auto deps = internal::realDeps();
  if (opts.Logger) {
    deps.dial = [log = *opts.Logger](const base::Context& c) {
      return service::DialService(c, log);
    };
  }
  return internal::attachHost(ctx, app, rt, std::move(opts), std::move(deps));
}

}  // namespace kestrova::app
