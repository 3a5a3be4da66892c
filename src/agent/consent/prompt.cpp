// The machinery every question to the local user shares: showing a prompt with its deadline,
// opening and closing its window outside the engine mutex, waiting requesters, the window's
// reports and the user's reply.
#include <algorithm>
#include <utility>

#include "agent/consent/engine.h"
#include "agent/consent/engine_internal.h"
#include "base/format.h"
#include "base/task.h"

namespace kestrova::consent {

using internal::isClipboardCap;
using internal::outcome;
using internal::prompt;
using internal::resolution;
using internal::uiState;

void Engine::showLocked(const promptPtr& p, effects& fx) {
  p->view.Deadline = clock_->Now() + kPromptTimeout;
  p->visible = true;
  visible_[p->view.ID] = p;
  p->counted = true;
  visibleCount_.fetch_add(1);
  std::weak_ptr<prompt> weak = p;
  p->timer = clock_->AfterFunc(kPromptTimeout, [this, weak, life = life_] {
    std::lock_guard guard(life->mu);
    if (!life->alive) return;
    if (promptPtr q = weak.lock()) onTimeout(q);
  });
  fx.opens.push_back(p);
}

void Engine::uncountLocked(prompt& p) {
  if (!p.counted) return;
  p.counted = false;
  visibleCount_.fetch_sub(1);
}

void Engine::openPrompt(const promptPtr& p) {
  std::unique_lock lock(mu_);
  if (p->resolved || p->ui != uiState::uiNone) return;
  p->ui = uiState::uiOpening;
  Prompt view = p->view;  // the window keeps its own copy
  lock.unlock();

  base::Error err = base::CatchPanic([&] { return prompter_->Open(view); });

  lock.lock();
  effects fx;
  bool closeNow = false;
  if (err) {
    p->ui = uiState::uiClosed;
    if (!p->resolved) {
      resolveLocked(
          p, resolution{.decision = kep::DecisionDeny, .by = ByAuto, .rule = RulePromptFailed}, fx);
    }
    uncountLocked(*p);
    fx.resuspend = true;
  } else if (p->resolved) {
    // Resolved while the window was opening: its closer left it to us.
    p->ui = uiState::uiClosed;
    closeNow = true;
  } else {
    p->ui = uiState::uiOpen;
  }
  unlockRun(lock, fx);
  if (closeNow) {
    base::IgnoreError(base::CatchPanicVoid([&] { prompter_->Close(p->view.ID); }),
                      "the window is ours to forget");
    {
      std::lock_guard relock(mu_);
      uncountLocked(*p);
    }
    updateSuspension(false);
  }
}

void Engine::closePrompt(const promptPtr& p) {
  std::unique_lock lock(mu_);
  switch (p->ui) {
    case uiState::uiNone:
      p->ui = uiState::uiClosed;
      uncountLocked(*p);
      return;
    case uiState::uiOpen:
      p->ui = uiState::uiClosed;
      break;
    case uiState::uiOpening:  // the opener closes it when Open returns
    case uiState::uiClosed:
      return;
  }
  lock.unlock();
  base::IgnoreError(base::CatchPanicVoid([&] { prompter_->Close(p->view.ID); }),
                    "the window is ours to forget");
  lock.lock();
  uncountLocked(*p);
}

void Engine::onTimeout(const promptPtr& p) {
  std::unique_lock lock(mu_);
  if (p->resolved || !p->visible) return;
  effects fx;
  resolveLocked(p,
                resolution{.decision = kep::DecisionTimeout,
                           .reason = kep::PermReasonTimeout,
                           .by = ByAuto,
                           .rule = RuleTimeout},
                fx);
  unlockRun(lock, fx);
}

void Engine::resolveLocked(const promptPtr& p, resolution res, effects& fx) {
  if (p->resolved) return;
  p->resolved = true;
  if (p->timer) p->timer->Stop();
  if (p->visible) {
    p->visible = false;
    visible_.erase(p->view.ID);
    fx.closes.push_back(p);
  }
  if (p->view.Kind == PromptSession) {
    resolveSessionLocked(p, res, fx);
  } else {
    resolvePermLocked(p, std::move(res), fx);
  }
}

void Engine::cancelLocked(const promptPtr& p, effects& fx) {
  p->resolved = true;
  if (p->timer) p->timer->Stop();
  if (p->visible) {
    p->visible = false;
    visible_.erase(p->view.ID);
    fx.closes.push_back(p);
  }
  if (p->view.Kind == PromptPermission && p->sess) {
    internal::session& s = *p->sess;
    auto it = std::find(s.queue.begin(), s.queue.end(), p);
    if (it != s.queue.end()) {
      const bool head = it == s.queue.begin();
      s.queue.erase(it);
      if (head && !s.queue.empty() && !s.ended && !closed_) showLocked(s.queue.front(), fx);
    }
  } else {
    auto it = starting_.find(p->view.SID);
    if (it != starting_.end() && it->second == p) starting_.erase(it);
  }
}

void Engine::deliver(prompt& p, const outcome& o) {
  for (const waiterPtr& w : p.waiters) {
    if (w->done) continue;
    w->done = true;
    (void)w->ch.TrySend(o);  // not an error: one slot, filled only here and only once
  }
  p.waiters.clear();
}

outcome Engine::wait(const base::Context& ctx, const promptPtr& p, const waiterPtr& w) {
  auto got = w->ch.Recv(ctx);
  if (got) return std::move(*got);
  {
    std::unique_lock lock(mu_);
    effects fx;
    if (!w->done) {
      w->done = true;
      std::erase(p->waiters, w);
      if (p->sess && p->sess->pendingRIDs > 0) --p->sess->pendingRIDs;
      if (p->waiters.empty() && !p->resolved) cancelLocked(p, fx);
    }
    unlockRun(lock, fx);
  }
  if (auto late = w->ch.TryRecv()) return std::move(*late);
  outcome o;
  o.err = base::Errorf("consent: request cancelled: %w", ctx.Err());
  return o;
}

base::Error Engine::markPrompt(const PromptID& id, mark m) {
  std::lock_guard lock(mu_);
  auto it = visible_.find(id);
  if (it == visible_.end() || it->second->resolved) {
    return base::Errorf("mark prompt: %w", ErrUnknownPrompt);
  }
  prompt& p = *it->second;
  const base::Duration now = clock_->Monotonic();
  switch (m) {
    case mark::shown:
      p.shown = true;
      p.shownAt = now;
      break;
    case mark::focused:
      p.focused = true;
      p.focusedAt = now;
      break;
    case mark::focusLost:
      p.focused = false;
      break;
  }
  return {};
}

base::Error Engine::MarkShown(const PromptID& id) { return markPrompt(id, mark::shown); }
base::Error Engine::MarkFocused(const PromptID& id) { return markPrompt(id, mark::focused); }
base::Error Engine::MarkFocusLost(const PromptID& id) { return markPrompt(id, mark::focusLost); }

base::Duration Engine::decisionDelay(const prompt& p) const {
  if (platform_ == PlatformWindows && p.view.Kind == PromptSession &&
      p.view.Peer.Status != PeerKnown) {
    return kDecisionDelayStrict;
  }
  return kDecisionDelay;
}

std::pair<resolution, Violation> Engine::checkReplyLocked(const prompt& p, const PromptReply& r,
                                                          bool destApproved, bool clipOff) {
  const Prompt& v = p.view;
  if (std::find(v.Decisions.begin(), v.Decisions.end(), r.decision) == v.Decisions.end()) {
    return {{}, ViolationDecision};
  }
  if (r.decision == kep::DecisionDeny) {
    return {resolution{.decision = kep::DecisionDeny, .reason = kep::PermReasonUser, .by = ByUser},
            ViolationNone};
  }
  const bool perm = v.Kind == PromptPermission;
  if (perm && p.cap == kep::CapInputControl && inputUnavailable_.load()) {
    return {resolution{.decision = kep::DecisionDeny, .by = ByAuto, .rule = RuleInputUnavailable},
            ViolationNone};
  }
  if (perm && clipOff && isClipboardCap(p.cap)) {
    return {resolution{.decision = kep::DecisionDeny, .by = ByAuto, .rule = RuleClipboardOff},
            ViolationNone};
  }
  resolution res{.decision = r.decision, .reason = kep::PermReasonUser, .by = ByUser};
  if (r.choice && !r.choice->Dest.empty()) {
    if (!perm || p.cap != kep::CapFileUpload || !destApproved) return {{}, ViolationDest};
    res.dest = r.choice->Dest;
  }
  if (!perm) {
    if (!r.choice || !r.choice->IsZero()) return {{}, ViolationScope};
    const std::vector<std::string>& ticked = r.choice->Caps;
    if (std::find(ticked.begin(), ticked.end(), kep::CapScreenView.String()) == ticked.end()) {
      return {{}, ViolationScope};
    }
    for (const std::string& c : ticked) {
      if (std::find(v.Offered.begin(), v.Offered.end(), Cap(c)) == v.Offered.end()) {
        return {{}, ViolationScope};
      }
    }
    for (const Cap& c : v.Offered) {
      if (std::find(ticked.begin(), ticked.end(), c.String()) == ticked.end()) continue;
      if (c == kep::CapInputControl && inputUnavailable_.load()) continue;
      if (clipOff && isClipboardCap(c)) continue;
      res.caps.push_back(c);
    }
  } else {
    if (!r.choice) {
      res.scope = p.scope;
    } else if (!r.choice->Caps.empty()) {
      return {{}, ViolationScope};
    } else if (r.choice->IsZero() || r.choice->scope == p.scope) {
      res.scope = p.scope;
    } else {
      Scope narrower = p.scope;
      narrower.Recursive = false;
      if (p.cap == kep::CapFsBrowse && !p.scope.Roots && r.choice->scope == narrower) {
        res.scope = narrower;
      } else {
        return {{}, ViolationScope};
      }
    }
  }
  const base::Duration since = std::max(p.shownAt, p.focusedAt);
  if (!p.shown || !p.focused || clock_->Monotonic() - since < decisionDelay(p)) {
    return {{}, ViolationTooEarly};
  }
  return {std::move(res), ViolationNone};
}

base::Error Engine::Reply(const PromptReply& reply) {
  const bool allows = reply.decision.Allowed();
  bool destApproved = false;
  if (allows && reply.choice && !reply.choice->Dest.empty()) {
    bool qualifies = false;
    {
      std::lock_guard lock(mu_);
      auto it = visible_.find(reply.promptID);
      qualifies = it != visible_.end() && !it->second->resolved &&
                  it->second->view.Kind == PromptPermission &&
                  it->second->cap == kep::CapFileUpload;
    }
    const std::string& dest = reply.choice->Dest;
    if (qualifies && validDst_ && !internal::validPath(kep::CapFileUpload, dest, *paths_.style)) {
      base::Error err = base::CatchPanic([&] { return validDst_(dest); });
      destApproved = !err;  // a check that failed abnormally refuses too
    }
  }
  const bool clipOff = allows && clipboardOff();

  std::unique_lock lock(mu_);
  auto it = visible_.find(reply.promptID);
  if (it == visible_.end() || it->second->resolved) {
    lock.unlock();
    AuditEvent rec;
    rec.Kind = AuditReplyRejected;
    rec.decision = reply.decision;
    rec.violation = ViolationUnknownPrompt;
    base::IgnoreError(base::CatchPanicVoid([&] { audit_->Record(rec); }),
                      "the outcome is not ours");
    return base::Errorf("reply: %w", ErrUnknownPrompt);
  }
  promptPtr p = it->second;
  auto [res, violation] = checkReplyLocked(*p, reply, destApproved, clipOff);
  effects fx;
  if (violation == ViolationNone) {
    resolveLocked(p, std::move(res), fx);
    unlockRun(lock, fx);
    return {};
  }
  AuditEvent rec;
  rec.Kind = AuditReplyRejected;
  rec.SID = p->view.SID;
  rec.PeerID = p->view.Peer.PeerID;
  rec.PeerKey = p->view.Peer.PeerKey;
  rec.cap = p->cap;
  rec.scope = p->scope;
  rec.decision = reply.decision;
  rec.violation = violation;
  rec.fileClass = p->view.fileClass;
  rec.Network = p->view.Network;
  if (violation == ViolationDest) {
    const std::string& dest = reply.choice->Dest;
    if (!internal::validPath(kep::CapFileUpload, dest, *paths_.style)) rec.Dest = dest;
    fx.audits.push_back(std::move(rec));
    resolveLocked(
        p, resolution{.decision = kep::DecisionDeny, .by = ByAuto, .rule = RuleDestRefused}, fx);
    unlockRun(lock, fx);
    return base::Errorf("reply: destination folder refused: %w", ErrBadPromptReply);
  }
  lock.unlock();
  base::IgnoreError(base::CatchPanicVoid([&] { audit_->Record(rec); }), "the outcome is not ours");
  if (violation == ViolationTooEarly) return base::Errorf("reply: %w", ErrDecisionTooEarly);
  return base::Errorf("reply: %w", ErrBadPromptReply);
}

}  // namespace kestrova::consent
