#include "desktop/host/controller.h"

#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "desktop/host/adapters.h"
#include "desktop/host/controller_internal.h"
#include "desktop/host/securedesktop.h"

namespace kestrova::host {

namespace {

const base::Error errNoEmitter = base::Error::New("host: Config.Emitter is required");
const base::Error errNoWindows = base::Error::New("host: Config.Windows is required");
const base::Error errNoStartGuard = base::Error::New("host: Config.StartGuard is required");
const base::Error errNoCapture = base::Error::New("host: Config.Capture is required");
const base::Error errNoNewEncoders = base::Error::New("host: Config.NewEncoders is required");

// The agent's guard behind the controller's view of it.
class agentGuard final : public Guard {
 public:
  agentGuard(std::unique_ptr<guard::Guard> g, std::unique_ptr<consentwin::Shield> shield)
      : g_(std::move(g)), shield_(std::move(shield)) {}
  ~agentGuard() override { g_->Close(); }
  consentwin::Shield& Shield() override { return *shield_; }
  base::Queue<guard::EmergencyEvent>& Emergency() override { return g_->Emergency(); }
  base::Queue<base::Error>& Errors() override { return g_->Errors(); }
  void Close() override { g_->Close(); }

 private:
  std::unique_ptr<guard::Guard> g_;
  std::unique_ptr<consentwin::Shield> shield_;
};

// Tells a session prompt how often the viewer's device was here before and when it was last:
// the sessions the audit log started with it, counted as the settings' list of known devices
// counts them. The session host leaves both empty, and a prompt that says "connected 0 times"
// to a returning viewer misleads the person deciding.
class peerRecall final : public consent::Prompter {
 public:
  // inner and log outlive the recall; audit may be null (nothing is counted then).
  peerRecall(consent::Prompter& inner, AuditLog* audit, base::Clock& clock, base::Context ctx,
             base::Logger log)
      : inner_(&inner), audit_(audit), clock_(&clock), ctx_(std::move(ctx)), log_(std::move(log)) {}

  base::Error Open(const consent::Prompt& p) override {
    if (p.Kind != consent::PromptSession || audit_ == nullptr || p.Peer.PeerID.empty()) {
      return inner_->Open(p);
    }
    consent::Prompt with = p;
    auto [ctx, cancel] = base::WithTimeout(ctx_, *clock_, kAuditReadTimeout);
    base::Result<std::vector<audit::Entry>> entries = audit_->Entries(ctx);
    cancel();
    if (!entries) {
      // The question still has to be asked: without the count, not without the prompt.
      log_.Warn("count the earlier sessions of a viewer", {{"err", entries.error().Text()}});
      return inner_->Open(p);
    }
    for (const audit::Entry& e : *entries) {
      if (e.Event != "session.start" || e.PeerID != p.Peer.PeerID) continue;
      ++with.Peer.KnownCount;
      if (e.Time > with.Peer.LastSeen) with.Peer.LastSeen = e.Time;
    }
    return inner_->Open(with);
  }
  void Close(const consent::PromptID& id) override { inner_->Close(id); }

 private:
  static constexpr base::Duration kAuditReadTimeout = base::seconds(10);
  consent::Prompter* inner_;
  AuditLog* audit_;
  base::Clock* clock_;
  base::Context ctx_;
  base::Logger log_;
};

}  // namespace

std::string NoticeEvent::JSON() const {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("code").String(Code);
  if (!Peer.empty()) w.Key("peer").String(Peer);
  w.EndObject();
  return w.Take();
}

base::Result<std::shared_ptr<Guard>> GuardOf(std::unique_ptr<guard::Guard> g) {
  auto shield = consentwin::NewGuardShield(g.get());
  if (!shield) return base::Fail(shield.error());
  return std::make_shared<agentGuard>(std::move(g), std::move(*shield));
}

// ---- the lazy shield

base::Result<std::shared_ptr<consentwin::Protection>> Controller::lazyShield::Protect(
    consentwin::Handle hwnd, const guard::Kind& kind) {
  std::shared_ptr<guardRun> g;
  {
    std::lock_guard lock(mu);
    g = cur;
  }
  if (!g) return base::Fail(ErrNoShield);
  return g->guard->Shield().Protect(hwnd, kind);
}

void Controller::lazyShield::set(std::shared_ptr<guardRun> g) {
  std::lock_guard lock(mu);
  cur = std::move(g);
}

void Controller::lazyShield::clearIf(const std::shared_ptr<guardRun>& g) {
  std::lock_guard lock(mu);
  if (cur == g) cur.reset();
}

namespace internal {

bool callBool(const std::function<bool()>& f) {
  if (!f) return false;
  bool v = false;
  base::IgnoreError(base::CatchPanicVoid([&] { v = f(); }), "a failing switch counts as off");
  return v;
}

base::Result<std::unique_ptr<Controller>> newController(const base::Context& ctx, Config cfg,
                                                        base::Clock& clock, const HostFactory& mk) {
  return controllerAccess::build(ctx, std::move(cfg), clock, mk);
}

}  // namespace internal

// ---- construction

base::Result<std::unique_ptr<Controller>> Controller::New(const base::Context& ctx, Config cfg,
                                                          base::Clock& clock) {
  return internal::controllerAccess::build(ctx, std::move(cfg), clock, [](session::Config c) {
    return session::Host::New(std::move(c));
  });
}

Controller::Controller(Config cfg, base::Clock& clock)
    : cfg_(std::move(cfg)),
      log_(cfg_.Logger ? *cfg_.Logger : base::StderrLogger()),
      clock_(&clock) {}

base::Result<std::unique_ptr<Controller>> internal::controllerAccess::build(
    const base::Context& ctx, Config cfg, base::Clock& clock, const HostFactory& mk) {
  // 1. The required fields, in this order.
  if (cfg.Emitter == nullptr) return base::Fail(errNoEmitter);
  if (cfg.Windows == nullptr) return base::Fail(errNoWindows);
  if (!cfg.StartGuard) return base::Fail(errNoStartGuard);
  if (!cfg.Capture) return base::Fail(errNoCapture);
  if (!cfg.NewEncoders) return base::Fail(errNoNewEncoders);

  std::unique_ptr<Controller> c(new Controller(std::move(cfg), clock));
  Controller& k = *c;
  const Config& cf = k.cfg_;
  const Attach& at = cf.Attach;

  // 2. The controller's own context and its small parts.
  std::tie(k.ctx_, k.cancel_) = base::WithCancel(ctx);
  k.wg_ = std::make_unique<base::TaskGroup>(k.ctx_);
  k.hub_ = std::make_unique<hub>(cf.TURN, clock);
  k.lazy_ = std::make_unique<Controller::lazyShield>();
  k.ask_ = std::make_unique<codecAsk>(*cf.Emitter, cf.ShowMain, cf.CodecAskTimeout, clock);
  k.paused_ = std::make_unique<pausedTable>(clock);

  // Everything below is undone by abandoning the half-built controller.
  bool overlayOn = false;
  auto abandon = [&](base::Error err) -> base::Result<std::unique_ptr<Controller>> {
    {
      std::lock_guard lock(k.mu_);
      k.closed_ = true;
    }
    k.cancel_();
    base::IgnoreError(k.wg_->Wait(), "the watchers of a failed construction report nothing");
    if (overlayOn && at.OverlayClose)
      base::IgnoreError(base::CatchPanicVoid(at.OverlayClose), "the construction failed anyway");
    return base::Fail(std::move(err));
  };

  // 3. The encoders, behind the software gate.
  auto ask = [a = k.ask_.get()](const base::Context& actx, const openh264::Notice& n) {
    return a->ask(actx, n);
  };
  base::Result<Encoders> enc = base::Fail(errNoNewEncoders);
  if (base::Error err = base::CatchPanicVoid([&] { enc = cf.NewEncoders(ask); })) {
    return abandon(base::Errorf("host: encoders: %w", err));
  }
  if (!enc) return abandon(base::Errorf("host: encoders: %w", enc.error()));
  k.source_ = enc->Registry ? std::move(enc->Registry) : encode::NewRegistry();
  k.ensureCodec_ = enc->Ensure ? std::move(enc->Ensure)
                               : std::function<base::Error(const base::Context&)>(
                                     [](const base::Context&) { return base::Error(); });
  auto gated = gateSoftware(*k.source_, k.hwOnly_);
  if (!gated) return abandon(base::Errorf("host: encoders: %w", gated.error()));
  k.gated_ = std::move(*gated);

  // 4. The consent windows.
  consentwin::Config pc;
  pc.Windows = cf.Windows;
  pc.Shield = k.lazy_.get();
  pc.Exclude = cf.Exclude;
  pc.Sound = cf.Sound;
  pc.Flash = cf.Flash;
  pc.OpenDeadline = cf.PromptOpenDeadline;
  if (cf.Injector != nullptr) pc.SecureInput = at.SecureInput;
  pc.OnBlock = at.OnBlock;
  pc.Log = k.log_;
  auto prompter = consentwin::Prompter::New(std::move(pc));
  if (!prompter) return abandon(base::Errorf("host: consent prompter: %w", prompter.error()));
  k.prompter_ = std::move(*prompter);
  k.recall_ = std::make_unique<peerRecall>(*k.prompter_, cf.Audit, clock, k.ctx_, k.log_);
  k.prompts_ = std::make_unique<promptCounter>(*k.recall_);

  // 6. The live chat switch.
  std::function<bool()> chatEnabled = cf.ChatEnabled;
  if (!chatEnabled && cf.Settings != nullptr) {
    chatEnabled = chatSwitch([s = cf.Settings] { return s->Get(); });
  }

  // 7. The secure-desktop path wraps capture and input.
  auto capture = cf.Capture;
  input::Injector* injector = cf.Injector;
  const bool secure = cf.Injector != nullptr && at.SecureCapture && at.SecureInjector != nullptr;
  if (secure) {
    if (at.SecurePrompts) at.SecurePrompts(*k.prompts_);
    capture = at.SecureCapture(capture);
    injector = at.SecureInjector;
  }

  // 8. The host name at start; the hub re-reads it at each acceptance.
  std::string hostName;
  if (cf.HostName) {
    base::IgnoreError(base::CatchPanicVoid([&] { hostName = cf.HostName(); }),
                      "the session host's default name is used");
  }

  // 9. Audit, through extra trust's counting writer when it is there.
  session::AuditWriter* auditW = cf.Audit;
  if (auditW != nullptr && at.TrustAudit) auditW = at.TrustAudit(auditW);

  // 10. The annotation overlay.
  if (at.OverlayStart) {
    base::IgnoreError(base::CatchPanicVoid([&] { k.overlay_ = at.OverlayStart(); }),
                      "annotations stay off without the overlay");
    overlayOn = k.overlay_ != nullptr;
  }

  // 11. The session host.
  session::Config sc;
  sc.Signal = k.hub_.get();
  sc.Prompter = k.prompts_.get();
  sc.ConsentAudit = cf.ConsentAudit;
  sc.Trust = at.Trust;
  sc.Audit = auditW;
  sc.Clock = &clock;
  sc.HostName = hostName;
  sc.App = cf.App;
  sc.Capture = capture;
  sc.Encoders = k.gated_.get();
  sc.Injector = injector;
  sc.Audio = cf.Audio;
  sc.Clipboard = cf.Clipboard;
  sc.Record = cf.Record;
  sc.Cursor = !cf.NoCursor;
  sc.Chat = cf.Chat;
  sc.ChatEnabled = chatEnabled;
  sc.Overlay = k.overlay_;
  if (secure) sc.SASAvailable = at.SASAvailable;
  sc.Files = cf.Files;
  sc.RTC = cf.RTC;
  sc.WebRTC = cf.WebRTC;
  sc.RelayOnly = cf.RelayOnly;
  sc.Pins = cf.Pins;
  sc.Blocked = cf.Blocked;
  sc.OnEvent = [kp = &k](const session::Event& ev) { kp->fanOut(ev); };
  auto h = mk(std::move(sc));
  if (!h) return abandon(base::Errorf("host: session host: %w", h.error()));
  k.host_ = std::shared_ptr<session::Host>(std::move(*h));

  // 12. The consent engine.
  consent::Engine& engine = k.host_->Engine();
  k.engine_.store(&engine);
  if (overlayOn && at.OverlaySubscribe) k.overlayUndo_ = at.OverlaySubscribe(engine);

  // 13. Extra trust keeps the caller's context, not the controller's.
  if (at.TrustAttach) at.TrustAttach(k.host_, ctx);

  // 14. The clipboard follows the settings.
  if (cf.Settings != nullptr) {
    engine.SetClipboardAllowed(ClipboardPredicate([s = cf.Settings] { return s->Get(); }));
  }

  // 15. The consent windows answer to the engine.
  if (base::Error err = k.prompter_->Bind(consentwin::EngineOf(engine))) {
    if (k.overlayUndo_) std::exchange(k.overlayUndo_, nullptr)();
    return abandon(base::Errorf("host: bind prompter: %w", err));
  }

  // 16. The panel.
  if (at.PanelStart) at.PanelStart(engine);

  // 17. The secure desktop's watchers.
  if (secure) {
    if (at.SecureEmergency != nullptr) {
      base::Queue<bool>* q = at.SecureEmergency;
      k.wg_->Go([kp = &k, q](const base::Context& wctx) {
        while (q->Recv(wctx)) kp->emergency("secure");
        return base::Error();
      });
    }
    if (at.SecureStart) at.SecureStart(*k.wg_);
  }
  return c;
}

Controller::~Controller() {
  Close();
  // The consent windows call into the session host's engine from tasks of their own, and the
  // engine closes its prompts through the windows: close the engine first (its prompts with it),
  // then let the windows finish their calls, and only then let the host and its engine go.
  if (host_) base::IgnoreError(host_->Engine().Close(), "closing the engine always succeeds");
  prompter_.reset();
}

// ---- closing

void Controller::Close() {
  std::shared_ptr<guardRun> g;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    g = std::move(guard_);
  }
  host_->DisconnectAll("host_closed");
  cancel_();
  base::IgnoreError(wg_->Wait(), "the controller's tasks report through their own notices");
  if (cfg_.Attach.PanelStop) {
    base::IgnoreError(base::CatchPanicVoid(cfg_.Attach.PanelStop), "the panel is going anyway");
  }
  if (g) {
    lazy_->clearIf(g);
    g->guard->Close();
  }
  if (overlayUndo_) std::exchange(overlayUndo_, nullptr)();
  if (overlay_ != nullptr && cfg_.Attach.OverlayClose) {
    base::IgnoreError(base::CatchPanicVoid(cfg_.Attach.OverlayClose),
                      "the overlay is going anyway");
  }
}

base::Result<consentwin::Shield*> Controller::EnsureProtection(const base::Context& ctx) {
  if (base::Error err = bring_.Send(ctx, true)) return base::Fail(ctx.Err() ? ctx.Err() : err);
  base::Error err;
  {
    std::lock_guard lock(mu_);
    if (closed_) err = ErrControllerClosed;
  }
  if (!err) {
    if (base::Error g = ensureGuard()) err = base::Errorf("%w: %w", ErrGuardUnavailable, g);
  }
  static_cast<void>(bring_.TryRecv());  // not an error: frees a slot
  if (err) return base::Fail(err);
  return static_cast<consentwin::Shield*>(lazy_.get());
}

void Controller::SetEmergencyHook(std::function<void()> hook) {
  if (!hook) {
    hook_.store(nullptr);
    return;
  }
  hook_.store(std::make_shared<const std::function<void()>>(std::move(hook)));
}

std::optional<CodecNotice> Controller::CodecQuestion() const { return ask_->current(); }

base::Error Controller::AnswerCodec(std::string_view id, bool yes) { return ask_->reply(id, yes); }

void Controller::Notice(const NoticeEvent& ev) {
  base::IgnoreError(base::CatchPanicVoid([&] { cfg_.Emitter->Emit(kEventNotice, ev.JSON()); }),
                    "a page that cannot take the notice misses it");
}

// ---- the event fan-out

void Controller::fanOut(const session::Event& ev) {
  if (ev.Kind == session::EventTransport && ev.Pair) {
    log_.Info("ICE pair selected", {{"local", ev.Pair->LocalType},
                                    {"remote", ev.Pair->RemoteType},
                                    {"protocol", ev.Pair->Protocol},
                                    {"relayed", ev.Pair->Relayed()}});
  } else if (ev.Kind == session::EventWarning &&
             ev.Detail.starts_with(session::DetailCandidateRejectedPrefix)) {
    log_.Info("remote ICE candidate refused",
              {{"type", std::string_view(ev.Detail).substr(
                            session::DetailCandidateRejectedPrefix.size())}});
  }
  for (const auto* fn :
       {&cfg_.Attach.SecureEpisodeEvent, &cfg_.Attach.PanelEvent, &cfg_.OnSessionEvent}) {
    if (*fn) {
      base::IgnoreError(base::CatchPanicVoid([&] { (*fn)(ev); }),
                        "one listener's failure does not keep the event from the others");
    }
  }
}

// ---- the watchers

void Controller::watchGuard(std::shared_ptr<guardRun> g) {
  wg_->Go([this, g](const base::Context& ctx) {
    auto got = g->guard->Errors().Recv(ctx);
    if (got) guardStopped(g, *got);
    return base::Error();
  });
  wg_->Go([this, g](const base::Context& ctx) {
    while (g->guard->Emergency().Recv(ctx)) emergency("user session");
    return base::Error();
  });
}

void Controller::guardStopped(const std::shared_ptr<guardRun>& g, const base::Error& err) {
  log_.Error("input shield stopped: ending all sessions", {{"err", err}});
  host_->DisconnectAll("error");
  {
    std::lock_guard lock(mu_);
    if (guard_ == g) guard_.reset();
  }
  lazy_->clearIf(g);
  g->guard->Close();
  Notice(NoticeEvent{std::string(kNoticeShieldStopped), {}});
}

void Controller::emergency(std::string_view desktop) {
  log_.Warn("emergency hotkey: ending all sessions", {{"desktop", desktop}});
  host_->DisconnectAll("host_closed");
  if (auto hook = hook_.load(); hook && *hook) {
    base::IgnoreError(base::CatchPanicVoid(*hook),
                      "the sessions have ended whatever the hook does");
  }
  Notice(NoticeEvent{std::string(kNoticeEmergency), {}});
}

void Controller::startHost() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    running_ = true;
  }
  wg_->Go([this](const base::Context& ctx) {
    base::Error err = host_->Run(ctx);
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    if (err && !ctx.Done()) {
      log_.Error("host loop ended", {{"err", err}});
      Notice(NoticeEvent{std::string(kNoticeHostStopped), {}});
    }
    return base::Error();
  });
}

}  // namespace kestrova::host
