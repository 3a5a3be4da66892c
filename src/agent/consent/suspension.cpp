#include <algorithm>

#include "agent/consent/engine.h"
#include "agent/consent/engine_internal.h"
#include "base/task.h"

namespace kestrova::consent {

SuspendState Engine::Suspension() const {
  if (secureDesktop_.load()) return {true, kep::SuspendSecureDesktop};
  if (secureApproval_.load()) return {true, kep::SuspendSecureApproval};
  if (visibleCount_.load() > 0) return {true, kep::SuspendConsentPrompt};
  if (hostPaused_.load()) return {true, kep::SuspendHostPaused};
  if (sensitiveApp_.load() && !sensitiveLift_.load()) return {true, kep::SuspendSensitiveApp};
  return {};
}

void Engine::updateSuspension(bool promptOpening) {
  std::lock_guard lock(suspMu_);
  const SuspendState now = Suspension();
  const bool wasSuspended = suspLast_.Suspended;
  const bool windowBefore = suspWindow_;
  suspWindow_ = visibleCount_.load() > 0;
  if (now.Suspended && (!wasSuspended || (promptOpening && windowBefore))) {
    for (const auto& hook : releaseHooks()) {
      base::IgnoreError(base::CatchPanicVoid(hook), "one failing hook stops no other");
    }
  }
  if (now == suspLast_) return;
  suspLast_ = now;
  Event ev;
  ev.Kind = EventSuspension;
  ev.Suspend = now;
  events_.post({std::move(ev)});
}

void Engine::SetHostPaused(bool v) {
  hostPaused_.store(v);
  updateSuspension(false);
}

void Engine::SetSecureDesktop(bool v) {
  secureDesktop_.store(v);
  updateSuspension(false);
}

void Engine::SetSecureApproval(bool v) {
  secureApproval_.store(v);
  updateSuspension(false);
}

void Engine::SetSensitiveApp(bool active, bool optOut) {
  {
    std::lock_guard lock(mu_);
    sensitiveApp_.store(active);
    sensitiveOptOut_ = optOut;
    (void)refreshSensitiveLocked();  // not an error: the suspension is updated below either way
  }
  updateSuspension(false);
}

bool Engine::refreshSensitiveLocked() {
  bool lift = sensitiveOptOut_ && !sessions_.empty();
  for (const auto& [sid, s] : sessions_) lift = lift && s->peer.Status == PeerKnown;
  return sensitiveLift_.exchange(lift) != lift;
}

void Engine::SetInputAvailable(bool available) {
  inputUnavailable_.store(!available);
  if (available || platform_ != PlatformWindows) return;
  for (const SessionID& sid : Sessions()) {
    if (!holdsControl(sid)) continue;
    // The user did not decide this: the record names the rule that did.
    base::IgnoreError(revokeBy(sid, kep::CapInputControl, ByAuto, RuleInputUnavailable),
                      "gone meanwhile");
  }
}

std::function<void()> Engine::OnSuspend(std::function<void()> fn) {
  uint64_t id;
  {
    std::lock_guard lock(hooksMu_);
    id = nextHook_++;
    releasers_[id] = std::move(fn);
  }
  return [this, id] {
    std::lock_guard lock(hooksMu_);
    releasers_.erase(id);
  };
}

std::function<void()> Engine::OnRevoke(std::function<void(const SessionID&, const Cap&)> fn) {
  uint64_t id;
  {
    std::lock_guard lock(hooksMu_);
    id = nextHook_++;
    revokers_[id] = std::move(fn);
  }
  return [this, id] {
    std::lock_guard lock(hooksMu_);
    revokers_.erase(id);
  };
}

std::vector<std::function<void()>> Engine::releaseHooks() {
  std::lock_guard lock(hooksMu_);
  std::vector<std::function<void()>> out;
  for (const auto& [id, fn] : releasers_) out.push_back(fn);
  return out;
}

std::vector<std::function<void(const SessionID&, const Cap&)>> Engine::revokeHooks() {
  std::lock_guard lock(hooksMu_);
  std::vector<std::function<void(const SessionID&, const Cap&)>> out;
  for (const auto& [id, fn] : revokers_) out.push_back(fn);
  return out;
}

}  // namespace kestrova::consent
