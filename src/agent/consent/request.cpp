// Permission requests of an admitted session: rules that answer at once (rate, unavailable
// input, disallowed clipboard, blocked capability, a recent denial, extra trust, an existing
// grant, a full queue), otherwise a permission prompt, one on screen per session at a time.
#include <algorithm>
#include <utility>

#include "agent/consent/engine.h"
#include "agent/consent/engine_internal.h"
#include "base/format.h"
#include "base/task.h"
#include "base/utf8.h"

namespace kestrova::consent {

using internal::isClipboardCap;
using internal::outcome;
using internal::prompt;
using internal::resolution;
using internal::session;
using internal::waiter;

namespace {

bool isUnsafeRune(char32_t r) {
  return r <= 0x1F || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

namespace internal {

base::Error validateRequest(const PermRequest& req, const paths::Style& style) {
  if (base::Error err = validateScope(req.cap, req.scope, style)) return err;
  if (!req.fileClass.Valid()) {
    return base::Errorf("unknown file class %q: %w", req.fileClass, ErrBadRequest);
  }
  if (!req.fileClass.empty() && req.cap != kep::CapFileUpload && req.cap != kep::CapFileDownload) {
    return base::Errorf("%s: file class on a capability without files: %w", req.cap, ErrBadRequest);
  }
  if (req.Network &&
      ((req.cap != kep::CapFsBrowse && req.cap != kep::CapFileDownload) || req.scope.Roots)) {
    return base::Errorf("%s: network mark without a folder or file path: %w", req.cap,
                        ErrBadRequest);
  }
  const std::string_view reason = req.Reason;
  size_t runes = 0;
  bool unsafe = false;
  if (base::ValidUTF8(reason)) {
    for (size_t i = 0; i < reason.size(); ++runes) {
      auto [r, w] = base::DecodeRune(reason.substr(i));
      unsafe = unsafe || isUnsafeRune(r);
      i += w;
    }
  }
  if (!base::ValidUTF8(reason) || runes > kMaxReasonRunes) {
    return base::Errorf("reason must be valid UTF-8 up to %d characters: %w", kMaxReasonRunes,
                        ErrBadRequest);
  }
  if (unsafe)
    return base::Errorf("reason has a control or bidi formatting character: %w", ErrBadRequest);
  return {};
}

}  // namespace internal

struct Engine::admitted {
  bool immediate = false;
  PermResult result;
  base::Error err;
  promptPtr p;
  waiterPtr w;
};

std::vector<Decision> Engine::decisionsFor(const Cap& cap, bool sensitive, bool network) const {
  if (cap == kep::CapInputControl && platform_ == PlatformWindows) {
    return {kep::DecisionDeny, kep::DecisionAllowOnce};
  }
  if (cap == kep::CapFsBrowse) {
    if (sensitive || network) return {kep::DecisionDeny, kep::DecisionAllowOnce};
    return {kep::DecisionDeny, kep::DecisionAllowOnce, kep::DecisionAllowSession};
  }
  if (cap == kep::CapFileDownload || cap == kep::CapFileUpload) {
    return {kep::DecisionDeny, kep::DecisionAllowOnce};
  }
  return {kep::DecisionDeny, kep::DecisionAllowSession};
}

std::pair<PermResult, base::Error> Engine::Request(const base::Context& ctx, const SessionID& sid,
                                                   const PermRequest& req) {
  if (base::Error err = ctx.Err())
    return {PermResult{}, base::Errorf("perm.request %d: %w", req.RID, err)};
  if (base::Error err = internal::validateRequest(req, *paths_.style)) {
    AuditEvent rec;
    rec.Kind = AuditBadRequest;
    rec.SID = sid;
    rec.RID = req.RID;
    base::IgnoreError(base::CatchPanicVoid([&] { audit_->Record(rec); }),
                      "the outcome is not ours");
    return {PermResult{}, base::Errorf("perm.request %d: %w", req.RID, err)};
  }
  const PromptID id = newPromptID();
  const bool network = isNetwork(Action{req.cap, req.scope, req.Network});
  const bool clipOff = isClipboardCap(req.cap) && clipboardOff();
  const std::vector<Cap> extraNow = extraRightsNow(sid);

  std::unique_lock lock(mu_);
  if (closed_) return {PermResult{}, base::Errorf("perm.request %d: %w", req.RID, ErrEngineClosed)};
  auto it = sessions_.find(sid);
  if (it == sessions_.end()) {
    return {PermResult{}, base::Errorf("perm.request %d: %w", req.RID, ErrUnknownSession)};
  }
  sessionPtr sp = it->second;
  effects fx;
  admitted a = admitLocked(*sp, sp, network, clipOff, extraNow, id, req, fx);
  unlockRun(lock, fx);
  if (a.immediate) {
    if (a.err) return {a.result, base::Errorf("perm.request %d: %w", req.RID, a.err)};
    return {a.result, {}};
  }
  outcome o = wait(ctx, a.p, a.w);
  if (o.err) return {o.perm, base::Errorf("perm.request %d: %w", req.RID, o.err)};
  return {o.perm, {}};
}

Engine::admitted Engine::admitLocked(session& s, const sessionPtr& sp, bool network, bool clipOff,
                                     const std::vector<Cap>& extraNow, const PromptID& id,
                                     const PermRequest& req, effects& fx) {
  const base::Time now = clock_->Now();
  auto answer = [&](const Decision& d, const PermResultReason& reason, AutoRule rule,
                    base::Error err = {}) {
    AuditEvent rec;
    rec.Kind = AuditPermDecision;
    rec.SID = s.sid;
    rec.PeerID = s.peer.PeerID;
    rec.PeerKey = s.peer.PeerKey;
    rec.RID = req.RID;
    rec.cap = req.cap;
    rec.scope = req.scope;
    rec.fileClass = req.fileClass;
    rec.Network = network;
    rec.decision = d;
    rec.Reason = reason;
    rec.By = ByAuto;
    rec.Rule = rule;
    fx.audits.push_back(std::move(rec));
    return admitted{.immediate = true, .result = PermResult{d, reason}, .err = std::move(err)};
  };

  if (rateExceeded(s, now)) {
    if (!s.rateNotified) {
      s.rateNotified = true;
      Event ev;
      ev.Kind = EventNotice;
      ev.SID = s.sid;
      ev.cap = req.cap;
      ev.Notice = NoticeRateLimited;
      fx.events.push_back(std::move(ev));
    }
    return answer(kep::DecisionDeny, kep::PermReasonRateLimited, RuleRateLimited);
  }
  s.rateNotified = false;
  if (req.cap == kep::CapInputControl && inputUnavailable_.load()) {
    return answer(kep::DecisionDeny, {}, RuleInputUnavailable, ErrInputControlUnavailable);
  }
  if (isClipboardCap(req.cap) && clipOff) return answer(kep::DecisionDeny, {}, RuleClipboardOff);
  if (auto b = s.blocked.find(req.cap); b != s.blocked.end() && b->second) {
    return answer(kep::DecisionDeny, {}, RuleBlocked);
  }
  const std::string key = paths_.key(req.cap, req.scope);
  if (auto d = s.lastDeny.find(key); d != s.lastDeny.end()) {
    if (now - d->second < kRecentDenyPause) {
      return answer(kep::DecisionDeny, kep::PermReasonRateLimited, RuleRecentDeny);
    }
    s.lastDeny.erase(d);
  }
  if (auto [d, ok] = extraAutoAnswer(s, network, extraNow, req); ok) {
    extraGrantLocked(s, d, network, fx, req);
    return answer(d, {}, RuleExtraTrust);
  }
  if (auto d = coveringGrant(s, network, req)) return answer(*d, {}, RuleCovered);
  if (s.pendingRIDs >= kMaxQueuedPrompts) {
    return answer(kep::DecisionDeny, kep::PermReasonQueueFull, RuleQueueFull);
  }
  for (const promptPtr& q : s.queue) {
    if (q->key == key && q->view.Network == network && q->view.fileClass == req.fileClass) {
      auto w = std::make_shared<waiter>();
      w->rid = req.RID;
      q->waiters.push_back(w);
      ++s.pendingRIDs;
      return admitted{.p = q, .w = w};
    }
  }
  if (s.queue.size() >= kMaxQueuedPrompts) {
    return answer(kep::DecisionDeny, kep::PermReasonQueueFull, RuleQueueFull);
  }
  promptPtr p = newPermPrompt(s, sp, network, id, req, key);
  auto w = std::make_shared<waiter>();
  w->rid = req.RID;
  p->waiters.push_back(w);
  s.queue.push_back(p);
  ++s.pendingRIDs;
  if (s.queue.size() == 1) showLocked(p, fx);
  return admitted{.p = p, .w = w};
}

std::optional<Decision> Engine::coveringGrant(const session& s, bool network,
                                              const PermRequest& req) {
  // A file transfer is asked for every time.
  if (req.cap == kep::CapFileDownload || req.cap == kep::CapFileUpload) return std::nullopt;
  auto g = s.grants.find(req.cap);
  if (g == s.grants.end()) return std::nullopt;
  const bool noOnceControl = req.cap == kep::CapInputControl && platform_ == PlatformWindows;
  for (const internal::grantEntry& e : g->second) {
    const bool once = e.info.Mode == kep::PermModeOnce;
    if (once && noOnceControl) continue;
    if (!internal::entryCovers(paths_, e, req.cap, req.scope, network)) continue;
    return once ? kep::DecisionAllowOnce : kep::DecisionAllowSession;
  }
  return std::nullopt;
}

Engine::promptPtr Engine::newPermPrompt(const session& s, const sessionPtr& sp, bool network,
                                        const PromptID& id, const PermRequest& req,
                                        const std::string& key) {
  auto p = std::make_shared<prompt>();
  p->sess = sp;
  p->cap = req.cap;
  p->scope = req.scope;
  p->key = key;
  const bool sensitive =
      ((req.cap == kep::CapFsBrowse && !req.scope.Roots) || req.cap == kep::CapFileDownload) &&
      paths_.isSensitive(req.scope.Path);
  p->view.ID = id;
  p->view.Kind = PromptPermission;
  p->view.SID = s.sid;
  p->view.Peer = s.peer;
  p->view.Decisions = decisionsFor(req.cap, sensitive, network);
  p->view.cap = req.cap;
  p->view.scope = req.scope;
  p->view.Reason = req.Reason;
  p->view.Sensitive = sensitive;
  p->view.fileClass = req.fileClass;
  p->view.Network = network;
  return p;
}

void Engine::resolvePermLocked(const promptPtr& p, resolution res, effects& fx) {
  if (res.decision.Allowed() && p->cap == kep::CapInputControl && inputUnavailable_.load()) {
    res = resolution{.decision = kep::DecisionDeny, .by = ByAuto, .rule = RuleInputUnavailable};
  }
  session& s = *p->sess;
  auto it = std::find(s.queue.begin(), s.queue.end(), p);
  if (it != s.queue.end()) {
    const bool head = it == s.queue.begin();
    s.queue.erase(it);
    if (head && !s.queue.empty() && !s.ended && !closed_) showLocked(s.queue.front(), fx);
  }
  s.pendingRIDs -= std::min(s.pendingRIDs, p->waiters.size());
  const bool allowed = res.decision.Allowed();
  if (!s.ended) {
    if (platform_ == PlatformWindows && p->cap == kep::CapInputControl) {
      dropGrantsLocked(s, p->cap);
    }
    if (allowed) {
      const PermMode mode =
          res.decision == kep::DecisionAllowOnce ? kep::PermModeOnce : kep::PermModeSession;
      addGrantLocked(s, GrantInfo{p->cap, res.scope, mode}, p->view.Network, res.dest);
      if (p->cap == kep::CapFsBrowse && res.scope.Roots && mode == kep::PermModeSession &&
          res.by == ByUser) {
        s.grants[p->cap].back().drivesFolders = true;
      }
      s.denials[p->cap] = 0;
      fx.events.push_back(stateEventLocked(s));
    } else if (res.by == ByUser || res.rule == RuleTimeout) {
      s.lastDeny[p->key] = clock_->Now();
      const int n = ++s.denials[p->cap];
      auto& blocked = s.blocked[p->cap];
      if (n > 2 && !blocked) {
        blocked = true;
        AuditEvent rec;
        rec.Kind = AuditCapBlocked;
        rec.SID = s.sid;
        rec.PeerID = s.peer.PeerID;
        rec.PeerKey = s.peer.PeerKey;
        rec.cap = p->cap;
        rec.decision = kep::DecisionDeny;
        rec.By = ByAuto;
        fx.audits.push_back(std::move(rec));
        Event ev;
        ev.Kind = EventNotice;
        ev.SID = s.sid;
        ev.cap = p->cap;
        ev.Notice = NoticeCapBlocked;
        fx.events.push_back(std::move(ev));
      }
    }
  }
  for (const waiterPtr& w : p->waiters) {
    AuditEvent rec;
    rec.Kind = AuditPermDecision;
    rec.SID = s.sid;
    rec.PeerID = s.peer.PeerID;
    rec.PeerKey = s.peer.PeerKey;
    rec.RID = w->rid;
    rec.cap = p->cap;
    rec.scope = allowed ? res.scope : p->scope;
    rec.fileClass = p->view.fileClass;
    rec.Network = p->view.Network;
    if (allowed) rec.Dest = res.dest;
    rec.decision = res.decision;
    rec.Reason = res.reason;
    rec.By = res.by;
    rec.Rule = res.rule;
    fx.audits.push_back(std::move(rec));
  }
  outcome o;
  o.perm = PermResult{res.decision, res.reason};
  o.err = res.err;
  deliver(*p, o);
}

}  // namespace kestrova::consent
