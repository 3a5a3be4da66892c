#include "agent/consent/engine.h"

#include <algorithm>
#include <utility>

#include "agent/consent/engine_internal.h"
#include "base/format.h"
#include "base/task.h"

namespace kestrova::consent {

using internal::capSlot;
using internal::grantEntry;
using internal::session;

namespace {

bool isSessionCap(const Cap& c) { return c.Valid() && !c.PerItem(); }

}  // namespace

base::Result<std::unique_ptr<Engine>> Engine::New(Config cfg) {
  if (cfg.prompter == nullptr) {
    return base::Fail(base::Error::New("consent: Config.Prompter is required"));
  }
  return std::unique_ptr<Engine>(new Engine(std::move(cfg)));
}

Engine::Engine(Config cfg)
    : prompter_(cfg.prompter),
      audit_(cfg.audit ? cfg.audit : &nopAudit()),
      clock_(cfg.clock ? cfg.clock : &base::SystemClock()),
      paths_(internal::pathRules::FromStyle(cfg.PathStyle, paths::NativeStyle())),
      platform_(cfg.platform),
      network_(std::move(cfg.Network)),
      validDst_(std::move(cfg.ValidDest)),
      trust_(cfg.trust),
      revoked_(std::move(cfg.Revoked)) {
  paths_.sensitive = internal::defaultSensitiveRoots();
  paths_.extra = std::move(cfg.ExtraSensitive);
}

Engine::~Engine() {
  base::IgnoreError(Close(), "Close always succeeds");
  std::lock_guard guard(life_->mu);
  life_->alive = false;
}

bool Engine::isNetwork(const Action& a) const {
  if ((a.cap != kep::CapFsBrowse && a.cap != kep::CapFileDownload) || a.scope.Roots) return false;
  if (a.Network) return true;
  if (!network_) return false;
  try {
    return network_(a.scope.Path);
  } catch (...) {
    return true;  // a predicate that cannot answer gives the restrictive answer
  }
}

void Engine::unlockRun(std::unique_lock<std::mutex>& lock, effects& fx) {
  events_.post(std::move(fx.events));
  fx.events.clear();
  lock.unlock();
  if (!fx.revokes.empty()) {
    const auto hooks = revokeHooks();
    for (const auto& [sid, cap] : fx.revokes) {
      for (const auto& hook : hooks) {
        base::IgnoreError(base::CatchPanicVoid([&] { hook(sid, cap); }),
                          "one failing hook stops no other");
      }
    }
  }
  for (const promptPtr& p : fx.closes) closePrompt(p);
  if (!fx.closes.empty() || !fx.opens.empty() || fx.resuspend) {
    updateSuspension(!fx.opens.empty());
  }
  for (const promptPtr& p : fx.opens) openPrompt(p);
  for (const AuditEvent& ev : fx.audits) {
    base::IgnoreError(base::CatchPanicVoid([&] { audit_->Record(ev); }), "the outcome is not ours");
  }
}

std::shared_ptr<capSlot> Engine::slotLocked(session& s, const Cap& cap) {
  auto& slot = s.slots[cap];
  if (!slot) slot = std::make_shared<capSlot>();
  return slot;
}

Grant Engine::newGrant(session& s, const Cap& cap, const Scope& scope, std::string dest) {
  Grant g;
  g.sid_ = s.sid;
  g.cap_ = cap;
  g.scope_ = scope;
  g.dest_ = std::move(dest);
  auto slot = slotLocked(s, cap);
  g.epoch_ = slot->epoch.load(std::memory_order_acquire);
  g.slot_ = std::move(slot);
  return g;
}

void Engine::addGrantLocked(session& s, const GrantInfo& info, bool network, std::string dest) {
  auto it = s.grants.find(info.cap);
  const bool has = it != s.grants.end() && !it->second.empty();
  if (info.cap == kep::CapInputControl && !has) inputControl_.fetch_add(1);
  if (info.Mode == kep::PermModeSession && isSessionCap(info.cap) && has) return;
  s.grants[info.cap].push_back(grantEntry{info, network, std::move(dest)});
}

void Engine::dropGrantsLocked(session& s, const Cap& cap) {
  auto it = s.grants.find(cap);
  if (it != s.grants.end()) {
    if (cap == kep::CapInputControl && !it->second.empty()) inputControl_.fetch_sub(1);
    s.grants.erase(it);
  }
  slotLocked(s, cap)->epoch.fetch_add(1, std::memory_order_acq_rel);
}

std::vector<GrantInfo> Engine::grantedLocked(const session& s) const {
  std::vector<GrantInfo> out;
  for (const Cap& cap : capOrder) {
    auto it = s.grants.find(cap);
    if (it == s.grants.end()) continue;
    for (const grantEntry& e : it->second) out.push_back(e.info);
  }
  return out;
}

Event Engine::stateEventLocked(const session& s) const {
  Event ev;
  ev.Kind = EventState;
  ev.SID = s.sid;
  ev.State = PermState{grantedLocked(s), InputSuspended()};
  return ev;
}

bool internal::entryCovers(const pathRules& rules, const grantEntry& e, const Cap& cap,
                           const Scope& r, bool network) {
  if (e.network != network) return false;
  if (rules.covers(cap, e.info.scope, r)) return true;
  return e.drivesFolders && cap == kep::CapFsBrowse && !r.Roots && !r.Path.empty() &&
         !rules.isSensitive(r.Path);
}

base::Result<Grant> Engine::Check(const SessionID& sid, const Action& a) {
  if (base::Error err = internal::validateScope(a.cap, a.scope, *paths_.style)) {
    return base::Fail(base::Errorf("check %s: %w: %w", a.cap, ErrPermissionDenied, err));
  }
  const bool network = isNetwork(a);
  std::unique_lock lock(mu_);
  auto sit = sessions_.find(sid);
  if (closed_ || sit == sessions_.end()) {
    return base::Fail(
        base::Errorf("check %s: %w: %w", a.cap, ErrPermissionDenied, ErrUnknownSession));
  }
  session& s = *sit->second;
  auto git = s.grants.find(a.cap);
  if (git != s.grants.end()) {
    std::vector<grantEntry>& list = git->second;
    auto coversAction = [&](const grantEntry& e) {
      return internal::entryCovers(paths_, e, a.cap, a.scope, network);
    };
    const bool oneTimeControl = a.cap == kep::CapInputControl && platform_ == PlatformWindows;
    for (const grantEntry& e : list) {
      const bool lasting = e.info.Mode == kep::PermModeSession ||
                           (oneTimeControl && e.info.Mode == kep::PermModeOnce);
      if (lasting && coversAction(e)) return newGrant(s, a.cap, a.scope, "");
    }
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (it->info.Mode != kep::PermModeOnce || !coversAction(*it)) continue;
      std::string dest = std::move(it->dest);
      list.erase(it);
      if (list.empty()) {
        // The list held this capability's last entry.
        if (a.cap == kep::CapInputControl) inputControl_.fetch_sub(1);
        s.grants.erase(git);
      }
      Grant g = newGrant(s, a.cap, a.scope, std::move(dest));
      effects fx;
      fx.events.push_back(stateEventLocked(s));
      unlockRun(lock, fx);
      return g;
    }
  }
  return base::Fail(base::Errorf("check %s: %w", a.cap, ErrPermissionDenied));
}

base::Result<PermState> Engine::State(const SessionID& sid) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return base::Fail(base::Errorf("state: %w", ErrUnknownSession));
  return PermState{grantedLocked(*it->second), InputSuspended()};
}

std::vector<SessionID> Engine::Sessions() {
  std::lock_guard lock(mu_);
  std::vector<SessionID> out;
  out.reserve(sessions_.size());
  for (const auto& [sid, s] : sessions_) out.push_back(sid);
  return out;
}

base::Error Engine::Revoke(const SessionID& sid, const Cap& cap) {
  return revokeBy(sid, cap, ByUser, RuleNone);
}

base::Error Engine::revokeBy(const SessionID& sid, const Cap& cap, DecidedBy by, AutoRule rule) {
  if (!cap.Valid()) return base::Errorf("revoke %q: %w", cap, ErrBadRequest);
  if (cap == kep::CapScreenView) return EndSession(sid, kep::EndRevoked);
  std::unique_lock lock(mu_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return base::Errorf("revoke %s: %w", cap, ErrUnknownSession);
  session& s = *it->second;
  dropGrantsLocked(s, cap);
  effects fx;
  resolveQueueLocked(s, &cap,
                     internal::resolution{.decision = kep::DecisionDeny,
                                          .reason = kep::PermReasonRevoked,
                                          .by = ByAuto,
                                          .rule = RuleRevoked},
                     fx);
  fx.revokes.emplace_back(sid, cap);
  AuditEvent rec;
  rec.Kind = AuditPermRevoked;
  rec.SID = sid;
  rec.PeerID = s.peer.PeerID;
  rec.PeerKey = s.peer.PeerKey;
  rec.cap = cap;
  rec.By = by;
  rec.Rule = rule;
  fx.audits.push_back(std::move(rec));
  Event revoked;
  revoked.Kind = EventRevoked;
  revoked.SID = sid;
  revoked.cap = cap;
  fx.events.push_back(std::move(revoked));
  fx.events.push_back(stateEventLocked(s));
  unlockRun(lock, fx);
  return {};
}

base::Error Engine::EndSession(const SessionID& sid, const EndReason& reason) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return base::Errorf("end session: %w", ErrUnknownSession);
  sessionPtr s = it->second;
  sessions_.erase(it);
  effects fx;
  endSessionLocked(*s, reason, ErrSessionEnded, fx);
  fx.resuspend = refreshSensitiveLocked();
  unlockRun(lock, fx);
  return {};
}

void Engine::resolveQueueLocked(session& s, const Cap* only, const internal::resolution& res,
                                effects& fx) {
  // A copy: resolving removes the prompt from the queue (and may show the next one, which
  // this walk then resolves too).
  const std::vector<promptPtr> queued(s.queue.begin(), s.queue.end());
  for (const promptPtr& p : queued) {
    if (only == nullptr || p->cap == *only) resolveLocked(p, res, fx);
  }
}

void Engine::endSessionLocked(session& s, const EndReason& reason, const base::Error& err,
                              effects& fx) {
  s.ended = true;
  resolveQueueLocked(s, nullptr,
                     internal::resolution{.decision = kep::DecisionDeny,
                                          .reason = kep::PermReasonRevoked,
                                          .by = ByAuto,
                                          .rule = RuleRevoked,
                                          .err = err},
                     fx);
  for (const Cap& cap : capOrder) {
    if (!s.grants.contains(cap) && !s.slots.contains(cap)) continue;
    dropGrantsLocked(s, cap);
    fx.revokes.emplace_back(s.sid, cap);
  }
  AuditEvent rec;
  rec.Kind = AuditSessionEnd;
  rec.SID = s.sid;
  rec.PeerID = s.peer.PeerID;
  rec.PeerKey = s.peer.PeerKey;
  rec.endReason = reason;
  fx.audits.push_back(std::move(rec));
  Event ended;
  ended.Kind = EventEnded;
  ended.SID = s.sid;
  ended.endReason = reason;
  fx.events.push_back(std::move(ended));
}

base::Error Engine::BlockCap(const SessionID& sid, const Cap& cap) {
  return setBlocked(sid, cap, true);
}

base::Error Engine::UnblockCap(const SessionID& sid, const Cap& cap) {
  return setBlocked(sid, cap, false);
}

base::Error Engine::setBlocked(const SessionID& sid, const Cap& cap, bool block) {
  if (!cap.Valid()) return base::Errorf("block %q: %w", cap, ErrBadRequest);
  std::unique_lock lock(mu_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return base::Errorf("block %s: %w", cap, ErrUnknownSession);
  session& s = *it->second;
  AuditEvent rec;
  rec.Kind = AuditCapBlocked;
  rec.SID = sid;
  rec.PeerID = s.peer.PeerID;
  rec.PeerKey = s.peer.PeerKey;
  rec.cap = cap;
  rec.By = ByUser;
  effects fx;
  if (block) {
    s.blocked[cap] = true;
    resolveQueueLocked(
        s, &cap,
        internal::resolution{
            .decision = kep::DecisionDeny, .reason = kep::PermReasonUser, .by = ByUser},
        fx);
    rec.decision = kep::DecisionDeny;
  } else {
    s.blocked.erase(cap);
    s.denials[cap] = 0;
    rec.decision = kep::DecisionAllowSession;
  }
  fx.audits.push_back(std::move(rec));
  unlockRun(lock, fx);
  return {};
}

base::Error Engine::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  effects fx;
  for (auto& [sid, s] : sessions_) endSessionLocked(*s, kep::EndHostClosed, ErrEngineClosed, fx);
  sessions_.clear();
  fx.resuspend = refreshSensitiveLocked();
  std::vector<promptPtr> startingNow;
  for (const auto& [sid, p] : starting_) startingNow.push_back(p);
  for (const promptPtr& p : startingNow) {
    resolveLocked(p,
                  internal::resolution{.decision = kep::DecisionDeny,
                                       .by = ByAuto,
                                       .rule = RuleRevoked,
                                       .err = ErrEngineClosed},
                  fx);
  }
  unlockRun(lock, fx);
  events_.close();
  return {};
}

std::function<void()> Engine::Subscribe(std::function<void(const Event&)> fn) {
  return events_.subscribe(std::move(fn));
}

void Engine::SetClipboardAllowed(std::function<bool()> allowed) {
  std::shared_ptr<const std::function<bool()>> p;
  if (allowed) p = std::make_shared<const std::function<bool()>>(std::move(allowed));
  std::lock_guard lock(clipMu_);
  clipboardAllowed_ = std::move(p);
}

bool Engine::clipboardOff() const {
  std::shared_ptr<const std::function<bool()>> p;
  {
    std::lock_guard lock(clipMu_);
    p = clipboardAllowed_;
  }
  if (!p) return false;
  try {
    return !(*p)();
  } catch (...) {
    return true;  // a predicate that cannot answer disables the clipboard
  }
}

bool Engine::SensitivePath(std::string_view path) const {
  if (internal::validPath(kep::CapFsBrowse, path, *paths_.style)) return true;
  return paths_.isSensitive(path);
}

bool Engine::rateExceeded(session& s, base::Time now) {
  const bool over =
      s.nAttempts == internal::kRateRing && now - s.attempts[s.attemptNext] < internal::kRateWindow;
  s.attempts[s.attemptNext] = now;
  s.attemptNext = (s.attemptNext + 1) % internal::kRateRing;
  if (s.nAttempts < internal::kRateRing) ++s.nAttempts;
  return over;
}

bool Engine::holdsControl(const SessionID& sid) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) return false;
  auto git = it->second->grants.find(kep::CapInputControl);
  return git != it->second->grants.end() && !git->second.empty();
}

// ---- test seams ----

namespace internal {

void EngineTest::Admit(Engine& e, const SessionID& sid, const PeerInfo& peer,
                       const std::vector<Cap>& caps) {
  std::unique_lock lock(e.mu_);
  auto s = std::make_shared<session>();
  s->sid = sid;
  s->peer = peer;
  for (const Cap& cap : caps)
    e.addGrantLocked(*s, GrantInfo{cap, Scope{}, kep::PermModeSession}, false, "");
  e.sessions_[sid] = s;
  Engine::effects fx;
  fx.resuspend = e.refreshSensitiveLocked();
  e.unlockRun(lock, fx);
}

void EngineTest::AddGrant(Engine& e, const SessionID& sid, const GrantInfo& info, bool network,
                          const std::string& dest) {
  std::lock_guard lock(e.mu_);
  e.addGrantLocked(*e.sessions_.at(sid), info, network, dest);
}

bool EngineTest::RateExceeded(Engine& e, const SessionID& sid, base::Time now) {
  std::lock_guard lock(e.mu_);
  return e.rateExceeded(*e.sessions_.at(sid), now);
}

bool EngineTest::Blocked(Engine& e, const SessionID& sid, const Cap& cap) {
  std::lock_guard lock(e.mu_);
  auto& b = e.sessions_.at(sid)->blocked;
  auto it = b.find(cap);
  return it != b.end() && it->second;
}

int EngineTest::Denials(Engine& e, const SessionID& sid, const Cap& cap) {
  std::lock_guard lock(e.mu_);
  return e.sessions_.at(sid)->denials[cap];
}

void EngineTest::SetDenials(Engine& e, const SessionID& sid, const Cap& cap, int n) {
  std::lock_guard lock(e.mu_);
  e.sessions_.at(sid)->denials[cap] = n;
}

}  // namespace internal
}  // namespace kestrova::consent
