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

class keyPins final : public host::KeyPins {
 public:
  explicit keyPins(std::shared_ptr<identity::PinStore> p) : p_(std::move(p)) {}
  std::optional<std::array<uint8_t, 32>> Get(std::string_view deviceID) override {
    return p_->Get(deviceID);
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

// Everything the wiring made besides the host base, owned by the closer.
struct hostState {
  std::unique_ptr<hostBase> base;
  std::shared_ptr<hookShare> hooks;
  std::shared_ptr<viewerKeys> keys;
  std::shared_ptr<keyhook::Service> keyService;
  std::shared_ptr<clipboard::OS> clipboard;
  std::unique_ptr<service::Link> link;
  std::unique_ptr<host::SecureDesktop> secureSource;
  std::unique_ptr<input::Injector> injector;
  std::unique_ptr<webrtc::Stack> stack;
  std::unique_ptr<monitorCache> monitors;
  std::unique_ptr<sessionPins> pins;
  std::unique_ptr<keyPins> known;
  std::shared_ptr<currentShield> shield = std::make_shared<currentShield>();
  std::unique_ptr<host::Annotations> annotations;
  std::unique_ptr<base::TaskGroup> overlayTasks;
  std::unique_ptr<session::AuditWriter> countingAudit;
  std::unique_ptr<base::TaskGroup> trustTasks;
  std::atomic<session::Host*> sessionHost{nullptr};
  std::atomic<consent::Engine*> engine{nullptr};
  std::unique_ptr<host::Panel> panel;
  std::atomic<host::Panel*> panelRef{nullptr};
  // Set by the panel's pause; read by the secure path's allowed check.
  std::atomic<bool> inputPaused{false};
  std::unique_ptr<panelIndicator> secureIndicator;
  std::shared_ptr<host::SecureAttachment> secure;
  std::atomic<host::Service*> serviceRef{nullptr};
  std::unique_ptr<host::Controller> controller;
  std::shared_ptr<host::Service> service;
  std::shared_ptr<Viewer> viewer;
  AccountService account;
  std::shared_ptr<sessionwin::Service> windows;
  std::shared_ptr<sessionOpener> opener;
  std::shared_ptr<host::ExtraTrustPage> extraPage;

  // The host closer: runtime hooks cleared, the controller closed, the extra closer, then the
  // close chain (the audit log last).
  void closeHost(const std::function<void()>& extraCloser) {
    Runtime& rt = *base->rt;
    rt.SetTransparencySink(nullptr);
    rt.SetIncomingSink(nullptr);
    rt.SetBeforeReset(nullptr);
    rt.SetResetLock(nullptr);
    if (controller) controller->Close();
    if (base->extra) base->extra->Attach(static_cast<session::Host*>(nullptr));
    if (trustTasks) {
      trustTasks->Cancel();
      base::IgnoreError(trustTasks->Wait(), "the sweep reports through its own log");
    }
    if (overlayTasks) {
      overlayTasks->Cancel();
      base::IgnoreError(overlayTasks->Wait(), "the mark watcher reports nothing");
    }
    if (extraCloser) extraCloser();
    base->closeState.run();
  }
};

namespace {

// The binding order and the closer, once the controller exists.
base::Result<HostCloser> finish(const base::Context& ctx, std::shared_ptr<hostState> st,
                                std::function<void()> extraCloser) {
  hostBase& b = *st->base;
  host::Controller& ctrl = *st->controller;
  Runtime& rt = *b.rt;
  webview::App& app = *b.app;

  // 1. The locks follow remote input control from now on.
  consent::Engine* engine = &ctrl.Engine();
  b.lock->Set([engine] { return engine->InputControlActive(); });

  // 2. Runtime hooks.
  host::Controller* cp = &ctrl;
  rt.SetBeforeReset([cp] { cp->Host().DisconnectAll("user"); });
  rt.SetResetLock([engine] { return engine->InputControlActive(); });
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

  auto hostCloser = [st, extraCloser] { st->closeHost(extraCloser); };

  // 3. The viewer bridge.
  ViewerParts vp;
  vp.Rt = &rt;
  vp.Emit = b.viewerEmit;
  vp.OnTransport = b.onTransport;
  vp.Logger = b.log;
  auto viewer = b.opts.NewViewer ? b.opts.NewViewer(ctx, std::move(vp))
                                 : base::Result<std::shared_ptr<Viewer>>(base::Fail(ErrNoViewer));
  if (!viewer) {
    hostCloser();
    return base::Fail(base::Errorf("create viewer bridge: %w", viewer.error()));
  }
  st->viewer = *viewer;

  // 4. The account service.
  auto openURL = b.opts.OpenURL ? b.opts.OpenURL : [](std::string_view url) {
    return startDetached(std::string(kBrowserOpener), {std::string(url)}, process::Environment());
  };
  auto account = NewAccountService(
      rt, AccountControlActive(accountauth::ControlCheck(b.mgr.get())),
      AccountVerifyUser(accountauth::VerifyLink(b.deps.userCheck)),
      [openURL](std::string_view url) { return openURL(url); }, b.accountEvents);
  if (!account) {
    hostCloser();
    return base::Fail(base::Errorf("create account service: %w", account.error()));
  }
  st->account = *account;
  b.accountSvc.store(st->account.service);

  // 5. The page services, in this order.
  host::ServiceDeps sd;
  sd.Settings = b.mgr.get();
  sd.Network = b.network.get();
  sd.Autostart = b.autostart ? &b.autostart->store() : nullptr;
  sd.Audit = b.auditLog;
  sd.InputControlActive = [engine] { return engine->InputControlActive(); };
  sd.KnownPins = [pins = b.pins](std::string_view id) -> std::optional<std::vector<uint8_t>> {
    auto k = pins->Get(id);
    if (!k) return std::nullopt;
    return std::vector<uint8_t>(k->begin(), k->end());
  };
  sd.NetworkChanged = [bp = &b](const netprefs::Prefs& p) { bp->networkChanged(p); };
  sd.Emit = [em](std::string_view name, std::string_view payload) { em->Emit(name, payload); };
  sd.CodecQuestion = [cp]() -> std::optional<std::string> {
    auto q = cp->CodecQuestion();
    if (!q) return std::nullopt;
    return q->JSON();
  };
  sd.AnswerCodec = [cp](std::string_view id, bool yes) { return cp->AnswerCodec(id, yes); };
  if (st->annotations) {
    sd.FollowAnnotations = [a = st->annotations.get()](bool on) {
      a->followAnnotationsSetting(on);
    };
  }
  sd.SystemLanguage = b.deps.systemLanguage;
  sd.Ctx = ctx;
  sd.Log = b.log;
  sd.Clock = b.deps.clock;
  st->service = std::make_shared<host::Service>(std::move(sd));
  st->serviceRef.store(st->service.get());
  st->extraPage =
      std::make_shared<host::ExtraTrustPage>(b.extra.get(), callerIsMainWindow, ctx, *b.deps.clock);

  host::AIService ai;
  b.log.Info("this build carries no AI assistant (noai)");
  std::function<void()> aiCloser = [] {};

  st->opener = std::make_shared<sessionOpener>(app, st->keys);
  st->windows = sessionwin::Service::New(st->opener, std::make_shared<viewerEnder>(st->viewer));

  webview::Service hostBinding = st->service->Binding();
  addExtraTrust(hostBinding, st->extraPage);
  std::vector<webview::Service> bindings;
  bindings.push_back(accountBinding(st->account.service));
  bindings.push_back(st->panel ? st->panel->Binding() : webview::Service{});
  bindings.push_back(std::move(hostBinding));
  bindings.push_back(ctrl.ConsentService().Binding());
  bindings.push_back(ai.Binding());
  bindings.push_back(viewerBinding(st->viewer));
  bindings.push_back(st->windows->PageService());
  bindings.push_back(st->keyService->PageService());
  auto closeAll = [st, aiCloser, hostCloser] {
    aiCloser();
    if (st->account.close) st->account.close();
    hostCloser();
  };
  for (auto& s : bindings) {
    if (s.name.empty()) continue;
    if (base::Error e = app.Bind(std::move(s))) {
      closeAll();
      return base::Fail(base::Errorf("create host: %w", e));
    }
  }

  // 6. The closer, once.
  auto once = std::make_shared<std::once_flag>();
  return HostCloser([once, closeAll] { std::call_once(*once, closeAll); });
}

}  // namespace

base::Result<HostCloser> attachHost(const base::Context& ctx, webview::App& app, Runtime& rt,
                                    HostOptions opts, hostDeps deps) {
  auto st = std::make_shared<hostState>();
  const base::Logger log = opts.Logger ? *opts.Logger : base::StderrLogger();
  opts.Logger = log;

  // 2. The process's one hook engine, shared by the system-key capture and the guard.
  st->hooks = std::make_shared<hookShare>(ctx, winhook::Options{}, deps.hookStart);

  // 3. The system-key capture and its service.
  st->keys = viewerKeys::newViewerKeys(st->hooks, log, engineKeyGrab(st->hooks));
  if (!st->keys) {
    return base::Fail(base::Errorf("create the system-key capture: %w", keyhook::ErrNilController));
  }
  auto ks =
      st->keys->Tracker()
          ? st->keys->Tracker()->Service()
          : base::Result<std::shared_ptr<keyhook::Service>>(base::Fail(keyhook::ErrNilController));
  if (!ks) return base::Fail(base::Errorf("create the system-key service: %w", ks.error()));
  st->keyService = *ks;

  // 4. The host base.
  auto made = newHostBase(ctx, app, rt, opts, deps);
  if (!made) return base::Fail(made.error());
  st->base = std::move(*made);
  hostBase& b = *st->base;
  const hostDeps& d = b.deps;

  // 5. The consent and panel windows.
  b.windows = d.windows ? d.windows(&app) : nullptr;

  // 6. The clipboard.
  settings::Manager* mgr = b.mgr.get();
  auto getSettings = [mgr] { return mgr->Get(); };
  st->clipboard = host::OpenClipboard(getSettings, d.clipboard, log);
  if (st->clipboard) {
    b.addCloser(
        [c = st->clipboard] { base::IgnoreError(c->Close(), "the clipboard goes anyway"); });
  }

  // 7. The secure-desktop link.
  service::LinkConfig lc;
  lc.Dial = d.dial;
  lc.Lang = [mgr, system = d.systemLanguage] {
    return indicatorLang(mgr->Get().general.language, system);
  };
  st->link = std::make_unique<service::Link>(std::move(lc), *d.clock);
  st->secureSource = std::make_unique<host::linkSecureDesktop<service::Link>>(*st->link);
  std::function<void()> extraCloser = [link = st->link.get()] {
    base::IgnoreError(link->Close(), "the link always closes");
  };

  // 8. Capture: the first backend that opens.
  auto capture = [cands = d.capture]() -> base::Result<std::unique_ptr<capture::Capturer>> {
    auto opened = capture::OpenFirst(cands);
    if (!opened) return base::Fail(opened.error());
    return std::move(opened->capturer);
  };

  // 9. Injector, audio, annotation monitors, files; the WebRTC stack sessions run on.
  if (d.injector) {
    auto inj = d.injector(st->shield->injectorShield(st->shield));
    if (inj) {
      st->injector = std::move(*inj);
    } else {
      log.Warn("input injection unavailable", {{"err", inj.error()}});
    }
  }
  if (d.webrtc) {
    auto stack = d.webrtc();
    if (stack) {
      st->stack = std::move(*stack);
    } else {
      log.Warn("WebRTC unavailable", {{"err", stack.error()}});
    }
  }
  st->monitors = std::make_unique<monitorCache>(d.monitors, *d.clock);
  st->pins = std::make_unique<sessionPins>(b.pins);
  st->known = std::make_unique<keyPins>(b.pins);
  b.forbidden = forbiddenFolders(b.configDir, b.opts, d.sealerDir);

  host::Config cfg;
  cfg.Logger = log;
  cfg.Emitter = b.emitter.get();
  cfg.Windows = b.windows.get();
  cfg.StartGuard = [st_w = std::weak_ptr<hostState>(st), share = st->hooks,
                    windows = d.guardWindows, children = d.guardChildWindows](
                       const base::Context& gctx,
                       guard::RectSink& sink) -> base::Result<std::shared_ptr<host::Guard>> {
    auto g = startGuard(gctx, *share, sink, windows, children);
    if (g) {
      if (auto s = st_w.lock()) s->shield->set(*g);
    }
    return g;
  };
  cfg.Capture = capture;
  cfg.Injector = st->injector.get();
  cfg.NewEncoders = [mgr, log, dir = d.openh264Dir,
                     system = d.systemCodec](openh264::ConsentFunc ask) {
    return newEncoders(
        std::move(ask), [mgr] { return mgr->Get().general.hardware_encoding_off; }, log, dir,
        system);
  };
  Runtime* rp = &rt;
  cfg.TURN = [rp]() -> std::optional<kep::TURNInfo> {
    auto [t, ok] = rp->TURN();
    if (!ok) return std::nullopt;
    return t;
  };
  cfg.Pins = st->pins.get();
  cfg.KnownPins = st->known.get();
  cfg.HostName = [mgr, cn = d.computerName] {
    return hostName(mgr->Get().general.device_name, cn);
  };
  cfg.Blocked = [mgr](std::string_view id) {
    for (const auto& b : mgr->Get().security.blocked_ids) {
      if (b == id) return true;
    }
    return false;
  };
  hostBase* bp = &b;
  cfg.Paused = [bp] { return bp->paused(); };
  cfg.Sound = [mgr] { return mgr->Get().general.sound_on_request; };
  cfg.Flash = [] { return true; };
  cfg.PromptOpenDeadline = d.promptOpenDeadline;
  cfg.ShowMain = b.opts.ShowMain;
  cfg.ExtraCaller = callerIsMainWindow;
  cfg.Audit = b.auditLog;
  cfg.Settings = b.settingsView.get();
  cfg.Network = b.network.get();
  cfg.NetworkChanged = [bp](const netprefs::Prefs& p) { bp->networkChanged(p); };
  cfg.Autostart = b.autostart.get();
  cfg.Audio = audioConfig(log, d.audioAvailable);
  cfg.Clipboard = st->clipboard;
  session::FilesConfig files;
  files.DataDir = b.opts.DataDir;
  auto fc = host::FilesConfig(getSettings);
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
  cfg.Files = std::move(files);
  cfg.Chat = true;
  cfg.Record = true;
  cfg.NoCursor = false;
  cfg.App.name = std::string(kAppName);
  cfg.App.version = b.opts.Version;
  cfg.App.platform = std::string(kAppPlatform);
  cfg.WebRTC = st->stack.get();
  cfg.RTC.Loopback = d.loopbackOnly;
  cfg.RelayOnly = [bp] { return bp->relayOnly(); };
  cfg.OnSessionEvent = b.onSession;

  // The parts that plug into the controller.
  hostState* sp = st.get();
  host::Attach& at = cfg.Attach;
  at.OnBlock = [sp](const std::string& peer) {
    if (auto* s = sp->serviceRef.load()) s->blockPeer(peer);
  };
  // The annotation overlay.
  host::AnnotationHooks ah;
  ah.Logger = log;
  ah.Clock = d.clock;
  ah.SettingsGet = getSettings;
  ah.SettingsUpdate = [mgr](const settings::Manager::ChangeFunc& f) { return mgr->Update(f); };
  ah.Audit = b.auditLog;
  webviewEmitter* em = b.emitter.get();
  ah.EmitSettings = [em](const settings::Settings& s) {
    em->Emit("host:settings", host::SettingsJSON(s));
  };
  ah.Engine = [sp] { return sp->engine.load(); };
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
  ah.NewWindow = d.overlayWindow;
  ah.Exclude = d.overlayExclude;
  st->annotations = std::make_unique<host::Annotations>(std::move(ah));
  st->overlayTasks = std::make_unique<base::TaskGroup>(ctx);
  at.OverlayStart = [sp]() -> overlay::Model* {
    sp->annotations->startOverlay(*sp->overlayTasks,
                                  [m = sp->monitors.get()] { return m->Monitors(); });
    return sp->annotations->model();
  };
  at.OverlaySubscribe = [sp](consent::Engine& e) -> std::function<void()> {
    sp->annotations->subscribeSuspension(
        [&e](std::function<void()> fn) { return e.OnSuspend(std::move(fn)); });
    return nullptr;  // closeOverlay undoes the subscription
  };
  at.OverlayClose = [sp] { sp->annotations->closeOverlay(); };
  // Extra trust.
  if (b.extra) {
    host::ExtraTrust* et = b.extra.get();
    at.Trust = et;
    at.TrustAudit = [sp, et](session::AuditWriter* w) {
      sp->countingAudit = et->CountingAudit(w);
      return sp->countingAudit.get();
    };
    st->trustTasks = std::make_unique<base::TaskGroup>(ctx);
    at.TrustAttach = [sp, et](std::shared_ptr<session::Host> h, const base::Context&) {
      sp->sessionHost.store(h.get());
      et->Attach(h.get());
      // The sweep ends with the wiring's group (cancelled by the host closer).
      sp->trustTasks->Go([et](const base::Context& gctx) {
        et->Run(gctx);
        return base::Error();
      });
    };
  } else {
    at.TrustAttach = [sp](std::shared_ptr<session::Host> h, const base::Context&) {
      sp->sessionHost.store(h.get());
    };
  }
  // The secure-desktop path, when there is input to route through it. Without the service the
  // link's probes answer false and the switch never leaves the desktop.
  if (st->injector) {
    host::SecureAttachConfig sa;
    sa.Src = st->secureSource.get();
    sa.Injector = st->injector.get();
    sa.SessionHost = [sp] { return sp->sessionHost.load(); };
    sa.InputPaused = [sp] { return sp->inputPaused.load(); };
    sa.Audit = b.auditLog;
    sa.Log = log;
    sa.Clock = d.clock;
    st->secure = host::AttachSecure(at, std::move(sa));
    st->secureIndicator = std::make_unique<panelIndicator>(st->panelRef);
    if (st->secure) st->secure->SetPanel(st->secureIndicator.get());
  }
  // The control panel, made once the overlay's model is known.
  at.PanelStart = [sp, log, em](consent::Engine& e) {
    sp->engine.store(&e);
    host::PanelHooks ph;
    ph.Windows = sp->base->windows.get();
    ph.Shield = sp->shield.get();
    ph.Emit = [em](std::string_view event, const std::string& json) { em->Emit(event, json); };
    ph.SetInputPaused = [sp](bool paused) { sp->inputPaused.store(paused); };
    ph.PauseInput = [sp](bool paused) {
      if (auto* h = sp->sessionHost.load()) h->PauseInput(paused);
    };
    ph.Disconnect = [sp](const kep::SessionID& sid, std::string_view reason) -> base::Error {
      auto* h = sp->sessionHost.load();
      if (h == nullptr) return host::ErrPanelNotRunning;
      return h->Disconnect(sid, reason);
    };
    ph.DisconnectAll = [sp](std::string_view reason) {
      if (auto* h = sp->sessionHost.load()) h->DisconnectAll(reason);
    };
    ph.SendChat = [sp](const kep::SessionID& sid, std::string_view text) -> base::Error {
      auto* h = sp->sessionHost.load();
      if (h == nullptr) return host::ErrPanelNotRunning;
      return h->SendChat(sid, text);
    };
    ph.CancelTransfer = [sp](const kep::SessionID& sid, std::string_view xfer) -> base::Error {
      auto* h = sp->sessionHost.load();
      if (h == nullptr) return host::ErrPanelNotRunning;
      return h->CancelTransfer(sid, xfer);
    };
    if (sp->base->extra) {
      ph.ExtraName = [et = sp->base->extra.get()](const std::string& peer) {
        return et->BindingName(peer);
      };
    }
    ph.Overlay = sp->annotations->model();
    if (ph.Overlay != nullptr) {
      ph.StoreAnnotations = [a = sp->annotations.get()](bool on) {
        return a->persistAnnotations(on);
      };
      ph.ApplyAnnotations = [a = sp->annotations.get()](bool on) { a->applyAnnotations(on); };
    }
    ph.Clock = sp->base->deps.clock;
    ph.Log = log;
    auto panel = host::Panel::New(std::move(ph));
    if (!panel) {
      log.Warn("the control panel is unavailable", {{"err", panel.error()}});
      return;
    }
    sp->panel = std::move(*panel);
    sp->panelRef.store(sp->panel.get());
    sp->panel->start(host::PanelEngineOf(e));
  };
  at.PanelEvent = [sp](const session::Event& ev) {
    if (auto* p = sp->panelRef.load()) p->onSessionEvent(ev);
  };
  at.PanelStop = [sp] {
    if (auto* p = sp->panelRef.load()) p->stop();
  };

  // 10. The controller.
  auto ctrl = host::Controller::New(ctx, std::move(cfg), *d.clock);
  if (!ctrl) {
    if (st->overlayTasks) {
      st->overlayTasks->Cancel();
      base::IgnoreError(st->overlayTasks->Wait(), "the mark watcher reports nothing");
    }
    if (b.extra) b.extra->Attach(static_cast<session::Host*>(nullptr));
    if (st->trustTasks) {
      st->trustTasks->Cancel();
      base::IgnoreError(st->trustTasks->Wait(), "the sweep reports through its own log");
    }
    extraCloser();
    b.closeState.run();
    return base::Fail(base::Errorf("create host: %w", ctrl.error()));
  }
  st->controller = std::move(*ctrl);

  // 11. The rest, and the page services.
  return finish(ctx, st, std::move(extraCloser));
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
