// Session admission: one incoming session either comes in through its peer's extra-trust
// binding or through the one session prompt the engine shows at a time.
#include <algorithm>
#include <utility>

#include "agent/consent/engine.h"
#include "agent/consent/engine_internal.h"
#include "base/format.h"
#include "base/task.h"

namespace kestrova::consent {

using internal::outcome;
using internal::prompt;
using internal::resolution;
using internal::session;
using internal::waiter;

namespace internal {

base::Result<std::vector<Cap>> offeredCaps(const std::vector<Cap>& asked) {
  for (const Cap& c : asked) {
    if (!c.Valid()) return base::Fail(base::Errorf("unknown capability %q: %w", c, ErrBadRequest));
  }
  auto has = [&](const Cap& c) { return std::find(asked.begin(), asked.end(), c) != asked.end(); };
  if (!has(kep::CapScreenView)) {
    return base::Fail(base::Errorf("caps lack %s: %w", kep::CapScreenView, ErrBadRequest));
  }
  std::vector<Cap> out;
  for (const Cap& c : capOrder) {
    if (!c.PerItem() && has(c)) out.push_back(c);
  }
  return out;
}

}  // namespace internal

std::vector<Cap> Engine::limitOffered(std::vector<Cap> caps, PeerStatus status) const {
  if (platform_ == PlatformWindows) {
    if (status != PeerKnown) return {kep::CapScreenView};
    std::erase(caps, kep::CapInputControl);
    return caps;
  }
  if (inputUnavailable_.load()) std::erase(caps, kep::CapInputControl);
  return caps;
}

std::pair<SessionResult, base::Error> Engine::RequestSession(const base::Context& ctx,
                                                             const SessionRequest& req) {
  const SessionResult denied{.Reject = kep::RejectDenied};
  if (base::Error err = ctx.Err())
    return {SessionResult{}, base::Errorf("session request: %w", err)};
  if (req.Peer.PeerID.empty()) {
    return {denied, base::Errorf("session request: empty peer ID: %w", ErrBadRequest)};
  }
  auto offered = internal::offeredCaps(req.Caps);
  if (!offered) return {denied, base::Errorf("session request: %w", offered.error())};
  std::vector<Cap> caps = limitOffered(std::move(*offered), req.Peer.Status);
  if (clipboardOff()) {
    std::erase(caps, kep::CapClipboardRead);
    std::erase(caps, kep::CapClipboardWrite);
  }

  if (trust_ != nullptr) {
    TrustDecision d;
    const base::Time now = clock_->Now();
    base::IgnoreError(
        base::CatchPanicVoid([&] { d = trust_->Trust(req.Peer.PeerID, req.Key, now); }),
        "no answer: none");
    auto refuse = [&](TrustState state) {
      base::IgnoreError(base::CatchPanicVoid([&] { trust_->Refused(req.Peer.PeerID, state); }),
                        "informs only");
      AuditEvent rec;
      rec.Kind = AuditSessionDecision;
      rec.SID = req.SID;
      rec.PeerID = req.Peer.PeerID;
      rec.PeerKey = req.Peer.PeerKey;
      rec.decision = kep::DecisionDeny;
      rec.By = ByAuto;
      rec.Rule = RuleExtraTrust;
      rec.Trust = state;
      base::IgnoreError(base::CatchPanicVoid([&] { audit_->Record(rec); }),
                        "the outcome is not ours");
    };
    if (d.State == TrustBound) {
      if (req.Peer.Status == PeerKeyChanged || req.Key.size() != 32) {
        refuse(TrustKeyChanged);
        return {denied, base::Errorf("session request: key: %w", ErrExtraTrustRefused)};
      }
      if (!req.Peer.RevocationUnchecked) {
        std::vector<Cap> rights = internal::extraSessionRights(caps, d.Rights);
        if (!rights.empty()) return extraSessionAccept(rights, d.Rights, req);
      }
    } else if (d.State == TrustKeyChanged || d.State == TrustExpired) {
      refuse(d.State);
      return {denied,
              base::Errorf("session request: %s: %w", String(d.State), ErrExtraTrustRefused)};
    }
  }

  const PromptID id = newPromptID();
  std::unique_lock lock(mu_);
  if (closed_) return {SessionResult{}, base::Errorf("session request: %w", ErrEngineClosed)};
  if (sessions_.contains(req.SID) || !starting_.empty()) {
    return {SessionResult{.Reject = kep::RejectBusy}, base::Errorf("session request: %w", ErrBusy)};
  }
  auto p = std::make_shared<prompt>();
  p->view.ID = id;
  p->view.Kind = PromptSession;
  p->view.SID = req.SID;
  p->view.Peer = req.Peer;
  p->view.Decisions = {kep::DecisionDeny, kep::DecisionAllowSession};
  p->view.Offered = caps;
  p->view.Initial = {kep::CapScreenView};
  p->view.WantsFiles =
      std::any_of(req.Caps.begin(), req.Caps.end(), [](const Cap& c) { return c.PerItem(); });
  auto w = std::make_shared<waiter>();
  p->waiters.push_back(w);
  starting_[req.SID] = p;
  effects fx;
  showLocked(p, fx);
  unlockRun(lock, fx);

  outcome o = wait(ctx, p, w);
  if (o.err) return {std::move(o.session), base::Errorf("session request: %w", o.err)};
  return {std::move(o.session), {}};
}

void Engine::resolveSessionLocked(const promptPtr& p, const resolution& res, effects& fx) {
  auto it = starting_.find(p->view.SID);
  if (it != starting_.end() && it->second == p) starting_.erase(it);
  outcome o;
  o.err = res.err;
  o.session.Reject = res.decision == kep::DecisionTimeout ? kep::RejectTimeout : kep::RejectDenied;
  AuditEvent rec;
  rec.Kind = AuditSessionDecision;
  rec.SID = p->view.SID;
  rec.PeerID = p->view.Peer.PeerID;
  rec.PeerKey = p->view.Peer.PeerKey;
  rec.decision = res.decision;
  rec.By = res.by;
  rec.Rule = res.rule;
  if (res.decision.Allowed() && !res.err) {
    if (closed_ || sessions_.contains(p->view.SID)) {
      o.err = ErrBusy;
      rec.decision = kep::DecisionDeny;
    } else {
      auto s = std::make_shared<session>();
      s->sid = p->view.SID;
      s->peer = p->view.Peer;
      for (const Cap& cap : res.caps) {
        addGrantLocked(*s, GrantInfo{cap, Scope{}, kep::PermModeSession}, false, "");
      }
      sessions_[s->sid] = s;
      if (refreshSensitiveLocked()) fx.resuspend = true;
      o.session = SessionResult{.Accepted = true, .Granted = res.caps};
      rec.Caps = res.caps;
    }
  }
  fx.audits.push_back(std::move(rec));
  deliver(*p, o);
}

}  // namespace kestrova::consent
