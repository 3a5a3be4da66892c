#include "desktop/host/panel.h"

#include <algorithm>
#include <exception>

#include "agent/consent/engine.h"
#include "agent/guard/guard.h"
#include "agent/guard/shield.h"
#include "base/format.h"
#include "base/json.h"
#include "desktop/host/panel_internal.h"
#include "kep/b64u.h"
#include "kep/codes.h"
#include "kep/control.h"

namespace kestrova::host {

// Keeps callbacks that may outlive the panel (window events, the answer timer) from touching
// it once it is gone: they run under mu and only while alive.
struct panelLife {
  std::mutex mu;
  bool alive = true;
};

namespace {

void strings(base::JSONWriter& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const auto& s : items) w.String(s);
  w.EndArray();
}

class engineAdapter final : public PanelEngine {
 public:
  explicit engineAdapter(consent::Engine& e) : e_(&e) {}
  base::Error Revoke(const consent::SessionID& sid, const consent::Cap& cap) override {
    return e_->Revoke(sid, cap);
  }
  base::Error BlockCap(const consent::SessionID& sid, const consent::Cap& cap) override {
    return e_->BlockCap(sid, cap);
  }
  base::Error UnblockCap(const consent::SessionID& sid, const consent::Cap& cap) override {
    return e_->UnblockCap(sid, cap);
  }
  std::function<void()> Subscribe(std::function<void(const consent::Event&)> fn) override {
    return e_->Subscribe(std::move(fn));
  }

 private:
  consent::Engine* e_;
};

base::Result<kep::SessionID> parseSID(std::string_view text) {
  auto b = kep::DecodeB64uSize(text, 16);
  if (!b) return base::Fail(base::Errorf("session id: %w", b.error()));
  kep::SessionID sid{};
  std::copy(b->begin(), b->end(), sid.begin());
  return sid;
}

base::Result<consent::Cap> parseCap(std::string_view text) {
  for (const auto& c : kep::kAllCaps)
    if (c.String() == text) return c;
  return base::Fail(base::Errorf("capability %q: %w", std::string(text), consent::ErrBadRequest));
}

consent::SessionID consentSID(const kep::SessionID& sid) {
  consent::SessionID out;
  out.bytes = sid;
  return out;
}

}  // namespace

std::string PanelState::JSON() const {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("sessions").BeginArray();
  for (const auto& s : Sessions) {
    w.BeginObject();
    w.Key("sid").String(s.SID);
    w.Key("peer_id").String(s.PeerID);
    w.Key("viewer_name").String(s.ViewerName);
    w.Key("granted");
    strings(w, s.Granted);
    w.Key("active").Bool(s.Active);
    w.Key("extra_trust").Bool(s.ExtraTrust);
    if (!s.ExtraName.empty()) w.Key("extra_name").String(s.ExtraName);
    w.Key("since_ms").Int(s.SinceMs);
    w.Key("mic_active").Bool(s.MicActive);
    w.Key("audio_active").Bool(s.AudioActive);
    w.Key("relay_only").Bool(s.RelayOnly);
    w.Key("transport").String(s.Transport);
    w.Key("encoder").String(s.Encoder);
    w.EndObject();
  }
  w.EndArray();
  w.Key("paused").Bool(Paused);
  w.Key("input_suspended").Bool(InputSuspended);
  w.Key("notices").BeginArray();
  for (const auto& n : Notices) {
    w.BeginObject();
    w.Key("sid").String(n.SID);
    w.Key("kind").String(n.Kind);
    if (!n.Cap.empty()) w.Key("cap").String(n.Cap);
    w.EndObject();
  }
  w.EndArray();
  w.Key("compact").Bool(Compact);
  w.Key("chat").BeginArray();
  for (const auto& c : Chat) {
    w.BeginObject();
    w.Key("sid").String(c.SID);
    w.Key("from").String(c.From);
    w.Key("text").String(c.Text);
    w.Key("ts_ms").Int(c.TsMs);
    w.EndObject();
  }
  w.EndArray();
  w.Key("secure_desktop").Bool(SecureDesktop);
  w.Key("secure_approval").Bool(SecureApproval);
  if (!SecureAnswer.empty()) w.Key("secure_answer").String(SecureAnswer);
  w.Key("transfers").BeginArray();
  for (const auto& t : Transfers) {
    w.BeginObject();
    w.Key("sid").String(t.SID);
    w.Key("xfer_id").String(t.XferID);
    w.Key("name").String(t.Name);
    w.Key("size").Int(t.Size);
    w.Key("done").Int(t.Done);
    w.Key("upload").Bool(t.Upload);
    w.EndObject();
  }
  w.EndArray();
  w.Key("files").BeginArray();
  for (const auto& f : Files) {
    w.BeginObject();
    w.Key("sid").String(f.SID);
    w.Key("xfer_id").String(f.XferID);
    w.Key("kind").String(f.Kind);
    w.Key("name").String(f.Name);
    w.Key("size").Int(f.Size);
    if (!f.SHA256.empty()) w.Key("sha256").String(f.SHA256);
    if (!f.Class.empty()) w.Key("class").String(f.Class);
    if (f.Mismatch) w.Key("mismatch").Bool(true);
    if (!f.Mark.empty()) w.Key("mark").String(f.Mark);
    if (!f.Code.empty()) w.Key("code").String(f.Code);
    if (f.CanShow) w.Key("can_show").Bool(true);
    w.EndObject();
  }
  w.EndArray();
  w.Key("annotations_available").Bool(AnnotationsAvailable);
  w.Key("annotations").Bool(Annotations);
  w.Key("partner_drawing").Bool(PartnerDrawing);
  w.Key("snapshot_at").Int(SnapshotAt);
  w.EndObject();
  return w.Take();
}

std::shared_ptr<PanelEngine> PanelEngineOf(consent::Engine& engine) {
  return std::make_shared<engineAdapter>(engine);
}

base::Result<std::unique_ptr<Panel>> Panel::New(PanelHooks hooks) {
  if (hooks.Windows == nullptr)
    return base::Fail(base::Error::New("host: PanelHooks.Windows is required"));
  if (hooks.Shield == nullptr)
    return base::Fail(base::Error::New("host: PanelHooks.Shield is required"));
  return std::unique_ptr<Panel>(new Panel(std::move(hooks)));
}

Panel::Panel(PanelHooks hooks)
    : h_(std::move(hooks)),
      clock_(h_.Clock ? h_.Clock : &base::SystemClock()),
      log_(h_.Log),
      life_(std::make_shared<panelLife>()) {
  if (!h_.Exclude) h_.Exclude = [](consentwin::Handle hw) { return guard::ExcludeFromCapture(hw); };
}

Panel::~Panel() {
  stop();
  {
    std::lock_guard lock(life_->mu);
    life_->alive = false;
  }
  base::TimerPtr timer;
  {
    std::lock_guard lock(mu_);
    timer = std::move(answerTimer_);
  }
  if (timer) timer->Stop();
  reapers_.Cancel();
  base::IgnoreError(reapers_.Wait(), "reap tasks log their own failures");
}

// ---- Snapshot and emission

PanelState Panel::snapshotLocked() {
  PanelState s;
  s.Sessions = sessions_;
  s.Paused = paused_;
  s.InputSuspended = suspend_;
  s.Notices = notices_;
  s.Compact = compact_;
  s.Chat = chat_;
  s.SecureDesktop = secure_;
  s.SecureApproval = suspend_ && suspendApproval_;
  s.SecureAnswer = secureAnswer_;
  s.Transfers = transfers_;
  s.Files = fileNotices_;
  if (h_.Overlay != nullptr) {
    s.AnnotationsAvailable = true;
    s.Annotations = h_.Overlay->Enabled();
    s.PartnerDrawing = h_.Overlay->Active();
    const auto snap = h_.Overlay->LastSnapshot();
    if (snap.Count > 0) s.SnapshotAt = base::UnixMilli(snap.At);
  }
  return s;
}

PanelState Panel::GetState() {
  std::lock_guard lock(mu_);
  return snapshotLocked();
}

void Panel::emitState() {
  std::string json;
  {
    std::lock_guard lock(mu_);
    json = snapshotLocked().JSON();
  }
  if (h_.Emit) h_.Emit(kPanelStateEvent, json);
}

void Panel::refresh() { emitState(); }

// ---- Page methods

std::shared_ptr<PanelEngine> Panel::engine() {
  std::lock_guard lock(mu_);
  return engine_;
}

base::Error Panel::capCall(std::string_view sid, std::string_view cap,
                           base::Error (PanelEngine::*op)(const consent::SessionID&,
                                                          const consent::Cap&)) {
  auto id = parseSID(sid);
  if (!id) return id.error();
  auto c = parseCap(cap);
  if (!c) return c.error();
  auto e = engine();
  if (!e) return ErrPanelNotRunning;
  return ((*e).*op)(consentSID(*id), *c);
}

base::Error Panel::Revoke(std::string_view sid, std::string_view cap) {
  return capCall(sid, cap, &PanelEngine::Revoke);
}

base::Error Panel::BlockCap(std::string_view sid, std::string_view cap) {
  return capCall(sid, cap, &PanelEngine::BlockCap);
}

base::Error Panel::UnblockCap(std::string_view sid, std::string_view cap) {
  return capCall(sid, cap, &PanelEngine::UnblockCap);
}

base::Error Panel::Pause(bool on) {
  if (h_.SetInputPaused) h_.SetInputPaused(on);
  if (h_.PauseInput) h_.PauseInput(on);
  {
    std::lock_guard lock(mu_);
    paused_ = on;
  }
  emitState();
  return {};
}

base::Error Panel::Disconnect(std::string_view sid) {
  auto id = parseSID(sid);
  if (!id) return id.error();
  if (!h_.Disconnect) return ErrPanelNotRunning;
  return h_.Disconnect(*id, kep::EndUser.String());
}

base::Error Panel::DisconnectAll() {
  if (h_.DisconnectAll) h_.DisconnectAll(kep::EndUser.String());
  return {};
}

base::Error Panel::SetCompact(bool on) {
  {
    std::lock_guard lock(mu_);
    compact_ = on;
  }
  emitState();
  queue(JobKind::kPlace);
  return {};
}

base::Error Panel::SendChat(std::string_view sid, std::string_view text) {
  auto id = parseSID(sid);
  if (!id) return id.error();
  if (!h_.SendChat) return base::Errorf("send chat: %w", ErrPanelNotRunning);
  if (auto err = h_.SendChat(*id, text)) return base::Errorf("send chat: %w", err);
  {
    std::lock_guard lock(mu_);
    chat_.push_back(
        ChatLine{std::string(sid), "host", std::string(text), base::UnixMilli(clock_->Now())});
    if (chat_.size() > kPanelMaxChat)
      chat_.erase(chat_.begin(), chat_.begin() + (chat_.size() - kPanelMaxChat));
  }
  emitState();
  return {};
}

base::Error Panel::SetAnnotations(bool on) {
  if (h_.Overlay == nullptr) return ErrAnnotationsUnavailable;
  base::Error stored;
  if (h_.StoreAnnotations) stored = h_.StoreAnnotations(on);
  if (stored && on) return stored;
  if (h_.ApplyAnnotations) {
    h_.ApplyAnnotations(on);
  } else {
    h_.Overlay->SetEnabled(on);
  }
  emitState();
  return stored;
}

// ---- Controller operations

void Panel::start(std::shared_ptr<PanelEngine> engine) {
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    engine_ = engine;
  }
  std::function<void()> cancel;
  if (engine) cancel = engine->Subscribe([this](const consent::Event& ev) { onEngineEvent(ev); });
  {
    std::lock_guard lock(mu_);
    cancel_ = std::move(cancel);
  }
  jobTask_.Go([this](const base::Context&) {
    for (;;) {
      // Drains what is queued even after stop closed the queue; ends once it is empty.
      auto job = jobs_.Recv(base::Context::Background());
      if (!job) return base::Error{};
      runJob(*job);
    }
  });
}

void Panel::stop() {
  std::function<void()> cancel;
  bool started;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    started = started_;
    cancel = std::move(cancel_);
    cancel_ = nullptr;
  }
  if (cancel) cancel();
  // The forced close goes in even when the queue is full: it is the job that must run.
  if (!jobs_.TrySend(Job{JobKind::kForcedClose, {}})) {
    jobs_.Close();
    if (started) base::IgnoreError(jobTask_.Wait(), "the job task returns no error");
    closeWindow(true);
  } else {
    jobs_.Close();
    if (started) {
      base::IgnoreError(jobTask_.Wait(), "the job task returns no error");
    } else {
      // Nothing ran the queue: only the forced close matters.
      while (jobs_.TryRecv()) {
      }
      closeWindow(true);
    }
  }
  std::lock_guard lock(mu_);
  engine_.reset();
}

void Panel::setSecureDesktop(bool shown) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = secure_ != shown;
    secure_ = shown;
  }
  if (changed) emitState();
}

void Panel::showSecureAnswer(std::string answer) {
  uint64_t seq;
  base::TimerPtr old;
  {
    std::lock_guard lock(mu_);
    secureAnswer_ = std::move(answer);
    seq = ++secureAnswerSeq_;
    old = std::move(answerTimer_);
  }
  if (old) old->Stop();
  emitState();
  std::weak_ptr<panelLife> life = life_;
  auto timer = clock_->AfterFunc(kSecureAnswerShown, [this, life, seq] {
    auto l = life.lock();
    if (!l) return;
    std::lock_guard alive(l->mu);
    if (!l->alive) return;
    bool cleared = false;
    {
      std::lock_guard lock(mu_);
      if (secureAnswerSeq_ == seq && !secureAnswer_.empty()) {
        secureAnswer_.clear();
        cleared = true;
      }
    }
    if (cleared) emitState();
  });
  std::lock_guard lock(mu_);
  if (secureAnswerSeq_ == seq) {
    answerTimer_ = std::move(timer);
  } else {
    // A newer answer came meanwhile and armed its own timer; this one only finds a changed
    // sequence number when it fires.
  }
}

consentwin::Handle Panel::windowHandle() {
  std::lock_guard lock(mu_);
  return win_ ? win_->HWND() : 0;
}

std::shared_ptr<consentwin::Protection> Panel::protection() {
  std::lock_guard lock(mu_);
  return prot_;
}

// ---- Feeds

bool Panel::hasViewLocked(const std::string& sid) const {
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [&](const SessionView& v) { return v.SID == sid; });
}

void Panel::removeSessionLocked(const std::string& sid) {
  std::erase_if(sessions_, [&](const SessionView& v) { return v.SID == sid; });
  std::erase_if(notices_, [&](const NoticeView& n) { return n.SID == sid; });
  std::erase_if(transfers_, [&](const TransferView& t) { return t.SID == sid; });
  std::erase_if(fileNotices_, [&](const FileNoticeView& f) { return f.SID == sid; });
  std::erase_if(stored_, [&](const auto& kv) { return kv.first.first == sid; });
  std::erase_if(chat_, [&](const ChatLine& c) { return c.SID == sid; });
}

void Panel::onSessionEvent(const session::Event& ev) {
  const auto& kind = ev.Kind;
  std::string extraName;
  if (kind == session::EventAccepted && ev.ExtraTrust && h_.ExtraName) {
    extraName = h_.ExtraName(ev.PeerID);
  }
  bool emit = true;
  std::optional<JobKind> job;
  {
    std::lock_guard lock(mu_);
    auto view = std::find_if(sessions_.begin(), sessions_.end(),
                             [&](const SessionView& v) { return v.SID == ev.SID; });
    const bool found = view != sessions_.end();
    if (kind == session::EventAccepted) {
      if (!found) {
        SessionView v;
        v.SID = ev.SID;
        v.PeerID = ev.PeerID;
        v.ViewerName = ev.ViewerName;
        for (const auto& c : ev.Granted) v.Granted.push_back(c.String());
        v.SinceMs = base::UnixMilli(clock_->Now());
        v.RelayOnly = ev.RelayOnly;
        v.ExtraTrust = ev.ExtraTrust;
        if (ev.ExtraTrust) v.ExtraName = extraName;
        sessions_.push_back(std::move(v));
      }
      wantOpen_ = true;
      job = JobKind::kOpen;
    } else if (kind == session::EventRejected || kind == session::EventEnded) {
      if (found) removeSessionLocked(ev.SID);
      if (sessions_.empty()) {
        wantOpen_ = false;
        job = JobKind::kClose;
      }
    } else if (kind == session::EventActive) {
      if (found) {
        view->Active = true;
        view->SinceMs = base::UnixMilli(clock_->Now());
      }
    } else if (kind == session::EventAudio) {
      if (found) {
        if (ev.Detail == "listen:on") view->AudioActive = true;
        if (ev.Detail == "listen:off") view->AudioActive = false;
        if (ev.Detail == "speak:on") view->MicActive = true;
        if (ev.Detail == "speak:off") view->MicActive = false;
      }
    } else if (kind == session::EventEncoder) {
      if (found) {
        view->Encoder = ev.Detail;
      } else {
        emit = false;
      }
    } else if (kind == session::EventTransport) {
      if (found && ev.Pair) {
        view->Transport = ev.Pair->Relayed() ? "relay" : "direct";
      } else {
        emit = false;
      }
    } else if (kind == session::EventChat) {
      chat_.push_back(ChatLine{ev.SID, "viewer", ev.Text, base::UnixMilli(clock_->Now())});
      if (chat_.size() > kPanelMaxChat)
        chat_.erase(chat_.begin(), chat_.begin() + (chat_.size() - kPanelMaxChat));
    } else if (kind == session::EventFile) {
      emit = fileEventLocked(ev);
    } else {
      emit = false;
    }
  }
  if (emit) emitState();
  if (job) queue(*job);
}

void Panel::onEngineEvent(const consent::Event& ev) {
  const std::string sid = ev.SID.String();
  bool emit = false;
  {
    std::lock_guard lock(mu_);
    switch (ev.Kind) {
      case consent::EventSuspension:
        suspend_ = ev.Suspend.Suspended;
        suspendApproval_ = ev.Suspend.Suspended && ev.Suspend.Reason == kep::SuspendSecureApproval;
        emit = true;
        break;
      case consent::EventState: {
        auto view = std::find_if(sessions_.begin(), sessions_.end(),
                                 [&](const SessionView& v) { return v.SID == sid; });
        if (view != sessions_.end()) {
          std::vector<std::string> granted;
          for (const auto& g : ev.State.Granted) {
            if (std::find(granted.begin(), granted.end(), g.cap.String()) == granted.end())
              granted.push_back(g.cap.String());
          }
          view->Granted = std::move(granted);
        }
        suspend_ = ev.State.InputSuspended;
        if (!suspend_) suspendApproval_ = false;
        emit = true;
        break;
      }
      case consent::EventNotice: {
        // A notice is removed only with its session: one for a session the panel does not
        // list would never go, and a repeat of a listed one would only show the same
        // block twice.
        NoticeView n{sid, "", ev.cap.String()};
        if (ev.Notice == consent::NoticeRateLimited) n.Kind = "rate_limited";
        if (ev.Notice == consent::NoticeCapBlocked) n.Kind = "cap_blocked";
        if (!n.Kind.empty() && hasViewLocked(sid) &&
            std::find(notices_.begin(), notices_.end(), n) == notices_.end()) {
          notices_.push_back(std::move(n));
        }
        emit = true;
        break;
      }
      default:
        break;
    }
  }
  if (emit) emitState();
}

// ---- Window jobs

void Panel::queue(JobKind kind) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
  }
  if (jobs_.TrySend(Job{kind, {}})) return;
  if (jobs_.Closed()) return;
  log_.Error("panel queue is full: ending all sessions");
  if (h_.DisconnectAll) h_.DisconnectAll(kep::EndError.String());
}

void Panel::runJob(const Job& job) {
  try {
    switch (job.kind) {
      case JobKind::kOpen:
        openWindow();
        break;
      case JobKind::kPlace:
        place();
        break;
      case JobKind::kClose:
        closeWindow(false);
        break;
      case JobKind::kForcedClose:
        closeWindow(true);
        break;
      case JobKind::kMark:
        if (job.mark) job.mark();
        break;
    }
  } catch (const std::exception& e) {
    fail(base::Errorf("panel window: %s", std::string(e.what())));
  } catch (...) {
    fail(base::Error::New("panel window: unknown exception"));
  }
}

void Panel::openWindow() {
  {
    std::lock_guard lock(mu_);
    if (!wantOpen_ || win_) return;
  }
  consentwin::WindowSpec spec;
  spec.URL = std::string(kPanelURL);
  spec.Title = std::string(kPanelTitle);
  spec.Width = kPanelWidth;
  spec.Height = kPanelHeight;
  spec.Frameless = true;
  consentwin::Events events;
  std::weak_ptr<panelLife> life = life_;
  // Set for good once the panel itself closes this window: the shell may ask the closing hook
  // only later, on its own thread, and that close must not be taken for the person's.
  auto ours = std::make_shared<std::atomic<bool>>(false);
  events.Closing = [this, life, ours] {
    if (ours->load()) return false;
    auto l = life.lock();
    if (!l) return false;
    std::lock_guard alive(l->mu);
    if (!l->alive) return false;
    return onClosing();
  };
  auto win = h_.Windows->New(spec, std::move(events));
  if (!win) return fail(base::Errorf("create panel window: %w", win.error()));
  consentwin::Handle hw = (*win)->HWND();
  if (hw == 0) {
    // A window drawn by another process has its handle only once that process maps it.
    const base::Duration most =
        h_.HandleWait > base::Duration::zero() ? h_.HandleWait : consentwin::kDefaultHandleWait;
    auto [wait, stop] = base::WithTimeout(base::Context::Background(), *clock_, most);
    hw = (*win)->AwaitHWND(wait);
    stop();
  }
  if (hw == 0) {
    closeNative(*win, *ours);
    return fail(consentwin::ErrNoHandle);
  }
  auto [res, xerr] = h_.Exclude(hw);
  if (xerr) {
    log_.Warn("panel window: display affinity not set",
              {{"result", guard::String(res)}, {"err", xerr}});
  } else {
    log_.Info("panel window: display affinity set", {{"result", guard::String(res)}});
  }
  auto prot = h_.Shield->Protect(hw, guard::kKindPanel);
  if (!prot) {
    closeNative(*win, *ours);
    return fail(base::Errorf("protect panel window: %w", prot.error()));
  }
  {
    std::lock_guard lock(mu_);
    win_ = *win;
    winClosed_ = ours;
    prot_ = *prot;
  }
  place();
  (*win)->Show();
  (*win)->Focus();
}

void Panel::place() {
  std::shared_ptr<consentwin::Window> win;
  bool compact;
  {
    std::lock_guard lock(mu_);
    win = win_;
    compact = compact_;
  }
  if (!win) return;
  auto area = h_.Windows->WorkArea();
  if (!area) {
    log_.Warn("panel window: work area unknown", {{"err", area.error()}});
    return;
  }
  const int64_t width = area->MaxX - area->MinX;
  int64_t left = area->MinX + (width - kPanelWidth) / 2;
  if (left < area->MinX) left = area->MinX;
  const int64_t top = area->MinY + kPanelTopMargin;
  const int64_t height = compact ? kPanelPillHeight : kPanelHeight;
  win->SetBounds(consentwin::Rect{left, top, left + kPanelWidth, top + height});
}

void Panel::closeWindow(bool forced) {
  std::shared_ptr<consentwin::Window> win;
  std::shared_ptr<std::atomic<bool>> ours;
  std::shared_ptr<consentwin::Protection> prot;
  {
    std::lock_guard lock(mu_);
    if (!forced && wantOpen_ && !sessions_.empty()) return;
    win = std::move(win_);
    ours = std::move(winClosed_);
    prot = std::move(prot_);
    win_.reset();
    winClosed_.reset();
    prot_.reset();
    compact_ = false;
  }
  if (win) closeNative(win, *ours);
  if (prot) prot->Close();
}

void Panel::closeNative(const std::shared_ptr<consentwin::Window>& win, std::atomic<bool>& ours) {
  ours.store(true);
  win->Close();
}

bool Panel::onClosing() {
  {
    std::lock_guard lock(mu_);
    compact_ = true;
  }
  emitState();
  queue(JobKind::kPlace);
  return true;
}

void Panel::fail(const base::Error& err) {
  log_.Error("panel window unavailable: ending all sessions", {{"err", err}});
  {
    std::lock_guard lock(mu_);
    wantOpen_ = false;
  }
  if (h_.DisconnectAll) h_.DisconnectAll(kep::EndError.String());
  if (h_.Emit) h_.Emit("host:notice", R"({"code":"panel_failed"})");
}

}  // namespace kestrova::host

// ---- Page binding

namespace kestrova::host {
namespace {

base::Result<base::JSONValue> argsOf(std::string_view args) {
  auto v = base::ParseJSON(args.empty() ? std::string_view("[]") : args);
  if (!v) return base::Fail(v.error());
  if (v->kind != base::JSONKind::kArray)
    return base::Fail(base::Error::New("host: arguments are not an array"));
  return v;
}

base::Result<std::string> stringArg(const base::JSONValue& args, size_t i) {
  if (i >= args.items.size() || args.items[i].kind != base::JSONKind::kString)
    return base::Fail(base::Errorf("host: argument %d is not a string", i + 1));
  return args.items[i].text;
}

base::Result<bool> boolArg(const base::JSONValue& args, size_t i) {
  if (i >= args.items.size() || args.items[i].kind != base::JSONKind::kBool)
    return base::Fail(base::Errorf("host: argument %d is not a boolean", i + 1));
  return args.items[i].boolean;
}

base::Result<std::string> done(const base::Error& err) {
  if (err) return base::Fail(err);
  return std::string("null");
}

}  // namespace

webview::Service Panel::Binding() {
  webview::Service svc;
  svc.name = std::string(kPanelServiceName);
  Panel* p = this;
  svc.methods.emplace_back(
      "GetState", [p](const webview::CallContext&, std::string_view) -> base::Result<std::string> {
        return p->GetState().JSON();
      });
  svc.methods.emplace_back(
      "DisconnectAll",
      [p](const webview::CallContext&, std::string_view) -> base::Result<std::string> {
        return done(p->DisconnectAll());
      });
  using BoolMethod = base::Error (Panel::*)(bool);
  for (auto [name, m] : {std::pair<const char*, BoolMethod>{"Pause", &Panel::Pause},
                         {"SetCompact", &Panel::SetCompact},
                         {"SetAnnotations", &Panel::SetAnnotations}}) {
    svc.methods.emplace_back(
        name,
        [p, m](const webview::CallContext&, std::string_view raw) -> base::Result<std::string> {
          auto args = argsOf(raw);
          if (!args) return base::Fail(args.error());
          auto on = boolArg(*args, 0);
          if (!on) return base::Fail(on.error());
          return done((p->*m)(*on));
        });
  }
  svc.methods.emplace_back(
      "Disconnect",
      [p](const webview::CallContext&, std::string_view raw) -> base::Result<std::string> {
        auto args = argsOf(raw);
        if (!args) return base::Fail(args.error());
        auto sid = stringArg(*args, 0);
        if (!sid) return base::Fail(sid.error());
        return done(p->Disconnect(*sid));
      });
  using PairMethod = base::Error (Panel::*)(std::string_view, std::string_view);
  for (auto [name, m] : {std::pair<const char*, PairMethod>{"Revoke", &Panel::Revoke},
                         {"BlockCap", &Panel::BlockCap},
                         {"UnblockCap", &Panel::UnblockCap},
                         {"SendChat", &Panel::SendChat},
                         {"CancelTransfer", &Panel::CancelTransfer},
                         {"ShowInFolder", &Panel::ShowInFolder},
                         {"DismissFileNotice", &Panel::DismissFileNotice}}) {
    svc.methods.emplace_back(
        name,
        [p, m](const webview::CallContext&, std::string_view raw) -> base::Result<std::string> {
          auto args = argsOf(raw);
          if (!args) return base::Fail(args.error());
          auto a = stringArg(*args, 0);
          if (!a) return base::Fail(a.error());
          auto b = stringArg(*args, 1);
          if (!b) return base::Fail(b.error());
          return done((p->*m)(*a, *b));
        });
  }
  return svc;
}

}  // namespace kestrova::host
