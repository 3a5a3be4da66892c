#include <algorithm>
#include <exception>
#include <utility>

#include "agent/audit/events.h"
#include "desktop/host/securedesktop.h"
#include "kep/b64u.h"
#include "kep/codes.h"

namespace kestrova::host {
namespace {

constexpr std::string_view kApprove = "approve";
constexpr std::string_view kDeny = "deny";
constexpr std::string_view kTimeout = "timeout";
constexpr std::string_view kExpire = "expire";

bool finalAnswer(std::string_view a) { return a == kApprove || a == kDeny || a == kTimeout; }

std::vector<session::Info> listOf(const SecureSessionsFunc& sessions) {
  if (!sessions) return {};
  try {
    return sessions();
  } catch (...) {
    return {};
  }
}

// The sessions that hold input control, as records in the given state.
std::vector<secureRecord> controlling(const std::vector<session::Info>& list,
                                      std::string_view state) {
  std::vector<secureRecord> out;
  for (const session::Info& in : list) {
    if (std::find(in.Granted.begin(), in.Granted.end(), kep::CapInputControl) == in.Granted.end()) {
      continue;
    }
    out.push_back({in.SID, in.PeerID, std::string(state)});
  }
  return out;
}

}  // namespace

// ---- secureEpisode

secureEpisode::secureEpisode(std::function<void(bool)> apply, base::Clock& clock)
    : apply_(std::move(apply)), now_(&clock) {}

void secureEpisode::applyLocked(bool v) {
  if (!apply_) return;
  try {
    apply_(v);
  } catch (...) {
    // The engine's flag is the engine's: nothing here can repair a failed update.
  }
}

void secureEpisode::enter() {
  std::lock_guard l(mu_);
  in_ = true;
  answer_.clear();
  if (!early_.empty() && now_->Monotonic() - earlyAt_ <= kEarlyAnswerWindow) {
    answer_ = std::move(early_);
    pending_ = false;
  } else {
    pending_ = true;
  }
  early_.clear();
  applyLocked(pending_);
}

void secureEpisode::answered(std::string_view answer) {
  std::lock_guard l(mu_);
  if (!in_) {
    early_ = std::string(answer);
    earlyAt_ = now_->Monotonic();
    return;
  }
  // A refusal or a time-out describes the episode even if an approval follows.
  if (answer_.empty() || answer_ == kApprove) answer_ = std::string(answer);
  if (pending_) {
    pending_ = false;
    applyLocked(false);
  }
}

void secureEpisode::expired() {
  std::lock_guard l(mu_);
  if (!in_ || pending_) return;
  pending_ = true;
  applyLocked(true);
}

std::string secureEpisode::leave() {
  std::lock_guard l(mu_);
  in_ = false;
  std::string a = std::exchange(answer_, std::string());
  early_.clear();
  if (pending_) {
    pending_ = false;
    applyLocked(false);
  }
  return a;
}

bool secureEpisode::pending() const {
  std::lock_guard l(mu_);
  return pending_;
}

// ---- secureAudit

secureAudit::secureAudit(session::AuditWriter& w, std::function<void(const kep::SessionID&)> end,
                         base::Logger log, base::Clock& clock)
    : w_(&w), end_(std::move(end)), log_(std::move(log)), clock_(&clock) {}

void secureAudit::endSession(const kep::SessionID& sid) {
  if (!end_) return;
  try {
    end_(sid);
  } catch (...) {
    log_.Error("audit: desktop.secure: ending a session failed");
  }
}

void secureAudit::switched(bool shown, const SecureSessionsFunc& sessions) {
  std::vector<secureRecord> batch;
  if (shown) {
    std::vector<session::Info> list = listOf(sessions);
    std::lock_guard l(mu_);
    entered_ = controlling(list, "enter");
    batch = entered_;
  } else {
    std::lock_guard l(mu_);
    batch = std::exchange(entered_, {});
    for (secureRecord& r : batch) r.State = "leave";
  }
  offer(std::move(batch));
}

void secureAudit::answered(std::string_view answer, const SecureSessionsFunc& sessions) {
  if (!finalAnswer(answer)) {
    log_.Warn("audit: unknown secure-desktop answer ignored", {{"answer", answer}});
    return;
  }
  std::vector<secureRecord> batch;
  {
    std::lock_guard l(mu_);
    batch = entered_;
  }
  if (batch.empty()) batch = controlling(listOf(sessions), answer);
  for (secureRecord& r : batch) r.State = std::string(answer);
  offer(std::move(batch));
}

void secureAudit::offer(std::vector<secureRecord> batch) {
  if (batch.empty()) return;
  std::vector<kep::SessionID> sids;
  sids.reserve(batch.size());
  for (const secureRecord& r : batch) sids.push_back(r.SID);
  if (q_.TrySend(std::move(batch))) return;
  log_.Error("audit: desktop.secure queue full: ending the sessions");
  for (const kep::SessionID& sid : sids) endSession(sid);
}

base::Error secureAudit::run(const base::Context& ctx) {
  for (;;) {
    auto batch = q_.Recv(ctx);
    if (!batch) return {};
    for (const secureRecord& r : *batch) {
      audit::Subject subject;
      subject.SID = kep::EncodeB64u(r.SID);
      subject.PeerID = r.PeerID;
      audit::DesktopSecure ev;
      ev.State = r.State;
      // Each record gets its own deadline, so a closing controller does not cut it short.
      auto [wctx, cancel] =
          base::WithTimeout(base::Context::Background(), *clock_, kSecureAuditWriteLimit);
      base::Error err;
      try {
        err = w_->Write(wctx, subject, ev);
      } catch (...) {
        err = base::Error::New("audit writer failed");
      }
      cancel();
      if (err) {
        log_.Error("audit: desktop.secure not written: ending the session", {{"err", err}});
        endSession(r.SID);
      }
    }
  }
}

// ---- securePanel

struct securePanel::shared {
  std::function<void()> emit;
  std::mutex emitMu;  // held by the timer while it emits, so the destructor can wait for it
  std::mutex mu;
  bool closed = false;   // guarded by mu
  View view;             // guarded by mu
  base::TimerPtr timer;  // guarded by mu; the latest answer's

  void fire() const {
    if (!emit) return;
    try {
      emit();
    } catch (...) {
      // The panel's own failure; the state stays as set.
    }
  }
};

securePanel::securePanel(std::function<void()> emit, base::Clock& clock)
    : s_(std::make_shared<shared>()), clock_(&clock) {
  s_->emit = std::move(emit);
}

securePanel::~securePanel() {
  base::TimerPtr t;
  {
    std::lock_guard l(s_->mu);
    s_->closed = true;
    t = std::move(s_->timer);
  }
  if (t) t->Stop();
  // Waits for a timer that is emitting right now.
  std::lock_guard e(s_->emitMu);
}

void securePanel::setSecureDesktop(bool shown) {
  {
    std::lock_guard l(s_->mu);
    if (s_->view.Secure == shown) return;
    s_->view.Secure = shown;
  }
  s_->fire();
}

void securePanel::showSecureAnswer(std::string answer) {
  uint64_t seq = 0;
  {
    std::lock_guard l(s_->mu);
    s_->view.Answer = std::move(answer);
    seq = ++s_->view.Seq;
  }
  s_->fire();
  std::weak_ptr<shared> weak = s_;
  // Armed without our lock: a fake clock fires timers under its own.
  base::TimerPtr t = clock_->AfterFunc(kSecureAnswerShown, [weak, seq] {
    auto s = weak.lock();
    if (!s) return;
    std::lock_guard e(s->emitMu);
    {
      std::lock_guard l(s->mu);
      if (s->closed || s->view.Seq != seq || s->view.Answer.empty()) return;
      s->view.Answer.clear();
    }
    s->fire();
  });
  std::lock_guard l(s_->mu);
  if (s_->closed) {
    t->Stop();
    return;
  }
  // Earlier timers are left to run: their sequence number no longer matches.
  s_->timer = std::move(t);
}

securePanel::View securePanel::State() const {
  std::lock_guard l(s_->mu);
  return s_->view;
}

// ---- The controller's side

void onSecureDesktop(const SecureHooks& h, bool shown) {
  h.log.Info(shown ? "secure desktop shown through the service" : "secure desktop left");
  if (h.audit != nullptr) h.audit->switched(shown, h.sessions);
  std::string answer;
  if (h.episode != nullptr) {
    if (shown) {
      h.episode->enter();
    } else {
      answer = h.episode->leave();
    }
  }
  if (h.panel != nullptr) {
    h.panel->setSecureDesktop(shown);
    if (!shown && !answer.empty()) h.panel->showSecureAnswer(answer);
  }
}

void onSecureAnswer(const SecureHooks& h, std::string_view answer) {
  if (answer == kExpire) {
    if (h.episode != nullptr) h.episode->expired();
    return;
  }
  if (!finalAnswer(answer)) {
    h.log.Warn("unknown secure-desktop answer ignored", {{"answer", answer}});
    return;
  }
  if (h.audit != nullptr) h.audit->answered(answer, h.sessions);
  if (h.episode != nullptr) h.episode->answered(answer);
}

void endSecureEpisodeWithTheLastSession(const SecureHooks& h, const session::Event& ev) {
  if (ev.Kind != session::EventEnded || h.episode == nullptr) return;
  for (const session::Info& in : listOf(h.sessions)) {
    if (kep::EncodeB64u(in.SID) != ev.SID) return;
  }
  // not an error: the answer of an episode nobody watches any more is not shown
  (void)h.episode->leave();
}

void watchAnswers(const base::Context& ctx, base::Queue<std::string>* answers,
                  const std::function<void(const std::string&)>& fn) {
  if (answers == nullptr) {
    ctx.Wait();
    return;
  }
  for (;;) {
    auto text = answers->Recv(ctx);
    if (!text) return;
    if (!fn) continue;
    try {
      fn(*text);
    } catch (...) {
      // One bad answer must not stop the watcher.
    }
  }
}

// ---- secureWiring

std::unique_ptr<secureWiring> secureWiring::New(SecureWiringConfig cfg) {
  if (cfg.Src == nullptr || cfg.Injector == nullptr) return nullptr;
  if (cfg.Clock == nullptr) cfg.Clock = &base::SystemClock();
  return std::unique_ptr<secureWiring>(new secureWiring(std::move(cfg)));
}

secureWiring::secureWiring(SecureWiringConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.Audit != nullptr) {
    audit_ = std::make_unique<secureAudit>(*cfg_.Audit, cfg_.EndSession, cfg_.Log, *cfg_.Clock);
  }
  episode_ = std::make_unique<secureEpisode>(cfg_.SetSecureApproval, *cfg_.Clock);
  sw_ = std::make_shared<secureSwitch>(
      *cfg_.Src, cfg_.Allowed, [this](bool shown) { onSecureDesktop(hooks(), shown); }, cfg_.Log,
      *cfg_.Clock);
  capture_ = switchCaptureFactory(sw_, cfg_.Capture);
  injector_ = std::make_unique<switchInjector>(sw_, *cfg_.Injector);
}

secureWiring::~secureWiring() = default;

SecureHooks secureWiring::hooks() const {
  SecureHooks h;
  h.episode = episode_.get();
  h.audit = audit_.get();
  h.panel = panel_.load();
  h.sessions = cfg_.Sessions;
  h.log = cfg_.Log;
  return h;
}

void secureWiring::OnSessionEvent(const session::Event& ev) {
  endSecureEpisodeWithTheLastSession(hooks(), ev);
}

void secureWiring::Start(base::TaskGroup& g, std::function<void()> emergency) {
  if (emergency) {
    g.Go([this, emergency = std::move(emergency)](const base::Context& ctx) -> base::Error {
      for (;;) {
        auto v = cfg_.Src->Emergency().Recv(ctx);
        if (!v) return {};
        try {
          emergency();
        } catch (...) {
          cfg_.Log.Error("secure desktop emergency handling failed");
        }
      }
    });
  }
  if (audit_ != nullptr) {
    g.Go([this](const base::Context& ctx) { return audit_->run(ctx); });
  }
  auto* approvals = dynamic_cast<SecureApprovals*>(cfg_.Src);
  base::Queue<std::string>* answers = approvals != nullptr ? &approvals->Approvals() : nullptr;
  g.Go([this, answers](const base::Context& ctx) -> base::Error {
    watchAnswers(ctx, answers, [this](const std::string& a) { onSecureAnswer(hooks(), a); });
    return {};
  });
}

}  // namespace kestrova::host
