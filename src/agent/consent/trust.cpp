// Extra-trusted peers: a session from the bound device with the bound key is admitted
// without a prompt, and its requests inside the binding's rights are answered automatically,
// except for sensitive or network locations and executable or macro files. The binding is
// asked again for every request, so a binding that goes away ends the automatic answers.
#include <algorithm>
#include <utility>

#include "agent/consent/engine.h"
#include "agent/consent/engine_internal.h"
#include "base/format.h"

namespace kestrova::consent {

using internal::session;

namespace internal {

bool extraRight(const Cap& cap) {
  return std::find(extraEligible.begin(), extraEligible.end(), cap) != extraEligible.end();
}

std::vector<Cap> extraBoundRights(const std::vector<Cap>& rights) {
  std::vector<Cap> out;
  for (const Cap& c : extraEligible) {
    if (std::find(rights.begin(), rights.end(), c) != rights.end()) out.push_back(c);
  }
  return out;
}

std::vector<Cap> extraSessionRights(const std::vector<Cap>& offered,
                                    const std::vector<Cap>& rights) {
  std::vector<Cap> kept;
  for (const Cap& c : offered) {
    if (!extraRight(c) || std::find(rights.begin(), rights.end(), c) == rights.end()) continue;
    if (std::find(kept.begin(), kept.end(), c) == kept.end()) kept.push_back(c);
  }
  if (std::find(kept.begin(), kept.end(), kep::CapScreenView) == kept.end()) return {};
  return kept;
}

}  // namespace internal

std::pair<SessionResult, base::Error> Engine::extraSessionAccept(const std::vector<Cap>& granted,
                                                                 const std::vector<Cap>& rights,
                                                                 const SessionRequest& req) {
  std::unique_lock lock(mu_);
  if (closed_) return {SessionResult{}, base::Errorf("session request: %w", ErrEngineClosed)};
  if (sessions_.contains(req.SID) || !starting_.empty()) {
    return {SessionResult{.Reject = kep::RejectBusy}, base::Errorf("session request: %w", ErrBusy)};
  }
  auto s = std::make_shared<session>();
  s->sid = req.SID;
  s->peer = req.Peer;
  s->extra = true;
  s->peerKey = req.Key;
  s->rights = internal::extraBoundRights(rights);
  for (const Cap& cap : granted) {
    addGrantLocked(*s, GrantInfo{cap, Scope{}, kep::PermModeSession}, false, "");
  }
  sessions_[req.SID] = s;
  effects fx;
  fx.resuspend = refreshSensitiveLocked();
  AuditEvent rec;
  rec.Kind = AuditSessionDecision;
  rec.SID = req.SID;
  rec.PeerID = req.Peer.PeerID;
  rec.PeerKey = req.Peer.PeerKey;
  rec.Caps = granted;
  rec.decision = kep::DecisionAllowSession;
  rec.By = ByAuto;
  rec.Rule = RuleExtraTrust;
  fx.audits.push_back(std::move(rec));
  unlockRun(lock, fx);
  return {SessionResult{.ExtraTrust = true, .Accepted = true, .Granted = granted}, {}};
}

std::vector<Cap> Engine::extraRightsNow(const SessionID& sid) {
  std::string peerID;
  crypto::Bytes key;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(sid);
    if (it == sessions_.end() || !it->second->extra || trust_ == nullptr) return {};
    peerID = it->second->peer.PeerID;
    key = it->second->peerKey;
  }
  if (revoked_) {
    std::pair<bool, bool> state{true, true};
    // A function that cannot answer leaves the revocation state unknown.
    base::IgnoreError(base::CatchPanicVoid([&] { state = revoked_(sid); }),
                      "the state stays unknown");
    if (state.first || state.second) return {};
  }
  TrustDecision d;
  const base::Time now = clock_->Now();
  base::IgnoreError(base::CatchPanicVoid([&] { d = trust_->Trust(peerID, key, now); }),
                    "no answer: none");
  if (d.State != TrustBound) return {};
  return internal::extraBoundRights(d.Rights);
}

bool Engine::IsExtraTrust(const SessionID& sid) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(sid);
  return it != sessions_.end() && it->second->extra;
}

std::pair<Decision, bool> Engine::extraAutoAnswer(const session& s, bool network,
                                                  const std::vector<Cap>& now,
                                                  const PermRequest& req) const {
  const std::pair<Decision, bool> no{kep::DecisionDeny, false};
  if (!s.extra || std::find(s.rights.begin(), s.rights.end(), req.cap) == s.rights.end()) {
    return no;
  }
  if (std::find(now.begin(), now.end(), req.cap) == now.end()) return no;
  if (network) return no;
  if ((req.cap == kep::CapFsBrowse || req.cap == kep::CapFileDownload) && !req.scope.Roots &&
      paths_.isSensitive(req.scope.Path)) {
    return no;
  }
  if (req.fileClass == "executable" || req.fileClass == "macro") return no;
  if (req.cap == kep::CapFileDownload || req.cap == kep::CapFileUpload) {
    return {kep::DecisionAllowOnce, true};
  }
  return {kep::DecisionAllowSession, true};
}

void Engine::extraGrantLocked(session& s, const Decision& d, bool network, effects& fx,
                              const PermRequest& req) {
  const PermMode mode = d == kep::DecisionAllowOnce ? kep::PermModeOnce : kep::PermModeSession;
  auto it = s.grants.find(req.cap);
  if (it != s.grants.end()) {
    for (const internal::grantEntry& e : it->second) {
      if (e.info.Mode == mode && e.info.scope == req.scope && e.network == network) return;
    }
  }
  addGrantLocked(s, GrantInfo{req.cap, req.scope, mode}, network, "");
  if (mode == kep::PermModeSession) fx.events.push_back(stateEventLocked(s));
}

}  // namespace kestrova::consent
