#include "desktop/host/controller.h"

#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "desktop/host/adapters.h"
#include "desktop/host/controller_internal.h"
#include "desktop/host/securedesktop.h"

namespace kestrova::host {

namespace {

const base::Error errNoEncoders = base::Error::New("host: no encoders made");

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

base::Result<std::unique_ptr<Controller>> newController(const base::Context& ctx, Required req,
                                                        Config cfg, base::Clock& clock,
                                                        const HostFactory& mk) {
  return controllerAccess::build(ctx, req, std::move(cfg), clock, mk);
}

}  // namespace internal

// ---- construction

base::Result<std::unique_ptr<Controller>> Controller::New(const base::Context& ctx, Required req,
                                                          Config cfg, base::Clock& clock) {
  return internal::controllerAccess::build(ctx, req, std::move(cfg), clock, [](session::Config c) {
    return session::Host::New(std::move(c));
  });
}

Controller::Controller(Required req, Config cfg, base::Clock& clock)
    : emitter_(&req.Emitter),
      windows_(&req.Windows),
      desktop_(&req.Desktop),
      cfg_(std::move(cfg)),
      live_(cfg_.Live ? cfg_.Live : std::make_shared<LiveSettings>()),
      log_(cfg_.Logger ? *cfg_.Logger : base::StderrLogger()),
      clock_(&clock) {}

base::Result<std::unique_ptr<Controller>> internal::controllerAccess::build(
    const base::Context& ctx, Required req, Config cfg, base::Clock& clock, const HostFactory& mk) {
  std::unique_ptr<Controller> c(new Controller(req, std::move(cfg), clock));
  Controller& k = *c;
  const Config& cf = k.cfg_;

  // 1. The required parts are the parameters' types.
  // 2. The controller's own context and its small parts.
  std::tie(k.ctx_, k.cancel_) = base::WithCancel(ctx);
  k.wg_ = std::make_unique<base::TaskGroup>(k.ctx_);
  k.hub_ = std::make_unique<hub>(k.live_, clock);
  k.lazy_ = std::make_unique<Controller::lazyShield>();
  k.ask_ = std::make_unique<codecAsk>(*k.emitter_, cf.ShowMain, cf.CodecAskTimeout, clock);
  k.paused_ = std::make_unique<pausedTable>(clock);

  // From here on an error lets the half-built controller go: its destructor undoes what was
  // made, as Close does for a whole one.
  if (base::Error err = k.openEncoders()) return base::Fail(err);
  if (base::Error err = k.openPrompter()) return base::Fail(err);
  auto h = mk(k.sessionConfig());
  if (!h) return base::Fail(base::Errorf("host: session host: %w", h.error()));
  k.host_ = std::shared_ptr<session::Host>(std::move(*h));
  if (base::Error err = k.attachParts(ctx)) return base::Fail(err);
  return c;
}

// 3. The encoders, behind the software gate.
base::Error Controller::openEncoders() {
  auto ask = [a = ask_.get()](const base::Context& actx, const openh264::Notice& n) {
    return a->ask(actx, n);
  };
  base::Result<Encoders> enc = base::Fail(errNoEncoders);
  if (base::Error err = base::CatchPanicVoid([&] { enc = desktop_->NewEncoders(ask); })) {
    return base::Errorf("host: encoders: %w", err);
  }
  if (!enc) return base::Errorf("host: encoders: %w", enc.error());
  source_ = enc->Registry ? std::move(enc->Registry) : encode::NewRegistry();
  ensureCodec_ = enc->Ensure ? std::move(enc->Ensure)
                             : std::function<base::Error(const base::Context&)>(
                                   [](const base::Context&) { return base::Error(); });
  auto gated = internal::gateSoftware(*source_, hwOnly_);
  if (!gated) return base::Errorf("host: encoders: %w", gated.error());
  gated_ = std::move(*gated);
  return {};
}

// 4. The consent windows, with the viewer's earlier sessions and the open prompts counted.
base::Error Controller::openPrompter() {
  consentwin::Config pc;
  pc.Windows = windows_;
  pc.Shield = lazy_.get();
  pc.Exclude = cfg_.Exclude;
  pc.Sound = [l = live_] { return l->Sound(); };
  pc.Flash = [l = live_] { return l->Flash(); };
  pc.OpenDeadline = cfg_.PromptOpenDeadline;
  if (cfg_.Injector != nullptr) pc.SecureInput = cfg_.Attach.SecureInput;
  pc.OnBlock = cfg_.Attach.OnBlock;
  pc.Log = log_;
  auto prompter = consentwin::Prompter::New(std::move(pc));
  if (!prompter) return base::Errorf("host: consent prompter: %w", prompter.error());
  prompter_ = std::move(*prompter);
  recall_ = std::make_unique<peerRecall>(*prompter_, cfg_.Stores.Audit, *clock_, ctx_, log_);
  prompts_ = std::make_unique<promptCounter>(*recall_);
  return {};
}

bool Controller::securePath() const {
  const Attach& at = cfg_.Attach;
  return cfg_.Injector != nullptr && at.SecureCapture && at.SecureInjector != nullptr;
}

// 6. - 11. The session host's configuration; starts the annotation overlay.
session::Config Controller::sessionConfig() {
  const Config& cf = cfg_;
  const Attach& at = cf.Attach;
  // 6. The live chat switch.
  std::function<bool()> chatEnabled = chatSwitch();
  // 7. The secure-desktop path wraps capture and input.
  std::function<base::Result<std::unique_ptr<capture::Capturer>>()> capture = [d = desktop_] {
    return d->Capture();
  };
  input::Injector* injector = cf.Injector;
  const bool secure = securePath();
  if (secure) {
    if (at.SecurePrompts) at.SecurePrompts(*prompts_);
    capture = at.SecureCapture(capture);
    injector = at.SecureInjector;
  }
  // 8. The host name at start; the hub re-reads it at each acceptance.
  std::string hostName = hostNameNow();
  // 9. Audit, through extra trust's counting writer when it is there.
  session::AuditWriter* auditW = cf.Stores.Audit;
  if (auditW != nullptr && at.TrustAudit) auditW = at.TrustAudit(auditW);
  // 10. The annotation overlay; Close closes it once it started.
  if (at.Overlay != nullptr) {
    base::IgnoreError(base::CatchPanicVoid([&] { overlay_ = at.Overlay->Start(); }),
                      "annotations stay off without the overlay");
  }
  // 11.
  session::Config sc(
      session::Required{*hub_, *prompts_, session::VideoSource::Screen(capture, *gated_)});
  sc.ConsentAudit = cf.Stores.ConsentAudit;
  sc.Trust = at.Trust;
  sc.Audit = auditW;
  sc.Clock = clock_;
  sc.HostName = hostName;
  sc.App = cf.App;
  sc.Parts.Injector = injector;
  sc.Parts.SAS = secure && at.SASAvailable;
  sc.Parts.Audio = cf.Audio;
  sc.Parts.Clipboard = cf.Clipboard;
  sc.Parts.Record = cf.Record;
  sc.Parts.Cursor = !cf.NoCursor;
  sc.Parts.Chat = cf.Chat;
  sc.Parts.Overlay = overlay_;
  sc.Parts.Files = cf.Files;
  session::SwitchFuncs sw;
  sw.ChatEnabled = chatEnabled;
  if (secure) sw.SASAvailable = at.SASAvailable;
  sw.RelayOnly = relaySwitch();
  sw.Blocked = blockedList();
  sc.Switches = session::NewSwitches(std::move(sw));
  sc.RTC = cf.RTC;
  sc.WebRTC = cf.WebRTC;
  sc.Pins = cf.Stores.Pins;
  sc.OnEvent = [this](const session::Event& ev) { fanOut(ev); };
  return sc;
}

// Without a switch of the shell's own, chat follows the settings store, and without a store it
// is on: the session host then asks nothing.
std::function<bool()> Controller::chatSwitch() const {
  SettingsStore* store = cfg_.Stores.Settings;
  std::function<bool()> fromStore;
  if (store != nullptr) fromStore = host::chatSwitch([store] { return store->Get(); });
  return [live = live_, fromStore] {
    if (std::optional<bool> on = live->ChatEnabled()) return *on;
    return fromStore ? fromStore() : true;
  };
}

// Without a switch of the shell's own, the configured transport decides.
std::function<bool()> Controller::relaySwitch() const {
  return [live = live_, configured = cfg_.RTC.RelayOnly] {
    return live->RelayOnly().value_or(configured);
  };
}

std::function<bool(std::string_view)> Controller::blockedList() const {
  return [live = live_](std::string_view id) { return live->Blocked(id); };
}

std::string Controller::hostNameNow() const {
  std::string name;
  base::IgnoreError(base::CatchPanicVoid([&] { name = live_->HostName(); }),
                    "the session host's default name is used");
  return name;
}

// 12. - 17. What plugs into the session host once it exists. ctx is New's: extra trust keeps
// the caller's context, not the controller's.
base::Error Controller::attachParts(const base::Context& ctx) {
  const Attach& at = cfg_.Attach;
  // 12. The consent engine.
  consent::Engine& engine = host_->Engine();
  if (overlay_ != nullptr) overlayUndo_ = at.Overlay->Subscribe(engine);
  // 13.
  if (at.TrustAttach) at.TrustAttach(host_, ctx);
  // 14. The clipboard follows the settings.
  if (SettingsStore* s = cfg_.Stores.Settings; s != nullptr) {
    engine.SetClipboardAllowed(ClipboardPredicate([s] { return s->Get(); }));
  }
  // 15. The consent windows answer to the engine.
  if (base::Error err = prompter_->Bind(consentwin::EngineOf(engine))) {
    return base::Errorf("host: bind prompter: %w", err);
  }
  // 16. The panel; Close stops it from now on.
  if (at.Panel != nullptr) at.Panel->Start(*host_);
  built_ = true;
  // 17. The secure desktop's watchers.
  if (securePath()) {
    if (at.SecureEmergency != nullptr) {
      base::Queue<bool>* q = at.SecureEmergency;
      wg_->Go([this, q](const base::Context& wctx) {
        while (q->Recv(wctx)) emergency("secure");
        return base::Error();
      });
    }
    if (at.SecureStart) at.SecureStart(*wg_);
  }
  return {};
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

// Also the undoing of a construction that failed part way: every step below looks at what was
// made.
void Controller::Close() {
  std::shared_ptr<guardRun> g;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    g = std::move(guard_);
  }
  if (host_) host_->DisconnectAll("host_closed");
  cancel_();
  base::IgnoreError(wg_->Wait(), "the controller's tasks report through their own notices");
  if (PanelPlug* panel = cfg_.Attach.Panel; built_ && panel != nullptr) {
    base::IgnoreError(base::CatchPanicVoid([panel] { panel->Stop(); }),
                      "the panel is going anyway");
  }
  if (g) {
    lazy_->clearIf(g);
    g->guard->Close();
  }
  if (overlayUndo_) std::exchange(overlayUndo_, nullptr)();
  if (overlay_ != nullptr) {
    base::IgnoreError(base::CatchPanicVoid([o = cfg_.Attach.Overlay] { o->Close(); }),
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
  base::IgnoreError(base::CatchPanicVoid([&] { emitter_->Emit(kEventNotice, ev.JSON()); }),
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
  // One listener's failure does not keep the event from the others.
  auto each = [](const std::function<void()>& call) {
    base::IgnoreError(base::CatchPanicVoid(call), "the other listeners still get the event");
  };
  const Attach& at = cfg_.Attach;
  if (at.SecureEpisodeEvent) each([&] { at.SecureEpisodeEvent(ev); });
  if (at.Panel != nullptr) each([&] { at.Panel->Event(ev); });
  if (cfg_.OnSessionEvent) each([&] { cfg_.OnSessionEvent(ev); });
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
