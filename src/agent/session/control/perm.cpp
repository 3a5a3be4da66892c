// Permission requests of the viewer and the permission messages the handler keeps current.
#include <algorithm>

#include "agent/session/control/control.h"
#include "agent/session/control/control_internal.h"

namespace kestrova::control {

namespace {

constexpr size_t kMaxInflight = 32;
constexpr size_t kMaxRevokedScopes = 16;

}  // namespace

bool internal::capServed(const kep::Cap& cap, const std::set<std::string>& f) {
  auto any = [&](std::initializer_list<std::string_view> names) {
    return std::ranges::any_of(names,
                               [&](std::string_view n) { return f.contains(std::string(n)); });
  };
  if (cap == kep::CapScreenView) return true;
  if (cap == kep::CapInputControl) {
    return any({"input.v1", "input.touch", "input.sysaction", "input.text", "input.keys.basic"});
  }
  if (cap == kep::CapClipboardRead || cap == kep::CapClipboardWrite) return any({"clipboard.text"});
  if (cap == kep::CapFsBrowse) return any({"fs.v1"});
  if (cap == kep::CapFileDownload || cap == kep::CapFileUpload) return any({"file.v1"});
  if (cap == kep::CapAudioListen) return any({"audio.opus"});
  if (cap == kep::CapAudioSpeak) return any({"audio.mic"});
  if (cap == kep::CapSessionRecord) return any({"record.v1"});
  return false;
}

kep::Scope internal::wireScope(kep::Scope s) {
  std::ranges::replace(s.path, '\\', '/');
  return s;
}

kep::CtlPermState internal::permStateMsg(const consent::PermState& st) {
  kep::CtlPermState m;
  m.input_suspended = st.InputSuspended;
  for (const consent::GrantInfo& g : st.Granted) {
    if (m.granted.size() >= kep::kMaxGrants) break;
    auto w = g.scope.KEP();
    if (!w) continue;  // a grant for one file has no wire form
    kep::Grant out;
    out.cap = g.cap;
    if (*w) out.scope = wireScope(**w);
    out.mode = g.Mode;
    m.granted.push_back(std::move(out));
  }
  return m;
}

void Handler::onPermRequest(const kep::CtlPermRequest& m) {
  int64_t rid = m.rid;
  if (!internal::capServed(m.cap, effective_)) {
    note(AuditUnsupported, kep::CtlPermRequest::kType, rid, kep::CodeUnsupported);
    replyError(rid, kep::CodeUnsupported);
    return;
  }
  if (inflight_.contains(rid)) {
    strikeWith(AuditDuplicateRID, kep::CtlPermRequest::kType, rid, kep::CodeBadRequest, true);
    return;
  }
  if (inflight_.size() >= kMaxInflight) {
    note(AuditRateLimited, kep::CtlPermRequest::kType, rid, kep::CodeQueueFull);
    kep::CtlPermResult r;
    r.rid = rid;
    r.cap = m.cap;
    r.decision = kep::DecisionDeny;
    r.reason = kep::PermReasonQueueFull;
    base::IgnoreError(sendErr(r), "a failed send finished the handler");
    return;
  }
  inflight_.insert(rid);
  consent::PermRequest req;
  req.RID = rid;
  req.cap = m.cap;
  if (m.scope) {
    req.scope.Roots = m.scope->roots;
    req.scope.Path = m.scope->path;
    req.scope.Recursive = m.scope->recursive;
  }
  req.Reason = m.reason;
  Files* browse = m.cap == kep::CapFsBrowse ? cfg_.files : nullptr;
  std::optional<kep::Scope> wire = m.scope;
  kep::Cap cap = m.cap;
  // Close waits for this task after the loop has gone, so the handler outlives it.
  requests_->Go([this, req, wire, browse, cap](const base::Context& ctx) mutable {
    consent::PermResult res;
    base::Error err;
    base::Error fault = base::CatchPanicVoid([&] {
      if (browse) {
        auto b = browse->BrowseScope(ctx, wire);
        if (!b) {
          err = b.error();
          return;
        }
        req.scope = b->scope;
        req.Network = b->Network;
      }
      std::tie(res, err) = cfg_.policy->Request(ctx, cfg_.SID, req);
    });
    if (fault) err = fault;
    // Refused once the handler is torn down: the answer has no one to go to.
    // not an error: refused once torn down
    (void)post([this, rid = req.RID, cap, res, err] { onPermOutcome(rid, cap, res, err); });
    return base::Error();
  });
}

void Handler::onPermOutcome(int64_t rid, const kep::Cap& cap, consent::PermResult res,
                            base::Error err) {
  inflight_.erase(rid);
  constexpr std::string_view type = kep::CtlPermRequest::kType;
  if (!err) {
    kep::CtlPermResult r;
    r.rid = rid;
    r.cap = cap;
    r.decision = res.decision;
    r.reason = res.Reason;
    // not an error: a failed send finished the handler
    if (!sendErr(r) && res.decision.Allowed()) (void)sendPermState(true);
    return;
  }
  if (base::Is(err, consent::ErrBadRequest) || base::Is(err, consent::ErrBadScope)) {
    strikeWith(AuditBadRequest, type, rid, kep::CodeBadRequest, true);
  } else if (const ScopeError* se = base::As<ScopeError>(err)) {
    // A code the wire cannot carry would leave the request unanswered.
    kep::Code code = se->Code.Valid() ? se->Code : kep::CodeInternal;
    if (se->Strike) {
      strikeWith(AuditBadRequest, type, rid, code, true);
    } else {
      note(AuditPermissionDenied, type, rid, code);
      replyError(rid, code);
    }
  } else if (base::Is(err, consent::ErrInputControlUnavailable)) {
    note(AuditUnsupported, type, rid, kep::CodeUnsupported);
    replyError(rid, kep::CodeUnsupported);
  } else if (base::Is(err, consent::ErrUnknownSession) || base::Is(err, consent::ErrSessionEnded) ||
             base::Is(err, consent::ErrEngineClosed) || base::Is(err, base::Canceled) ||
             base::Is(err, base::DeadlineExceeded)) {
    // The session is going away; nothing is owed to the viewer.
  } else {
    replyError(rid, kep::CodeInternal);
  }
}

bool Handler::sendPermState(bool force) {
  auto st = cfg_.policy->State(cfg_.SID);
  if (!st) return false;
  if (!force && sentState_ && *sentState_ == *st) return true;
  sentState_ = *st;
  base::IgnoreError(sendErr(internal::permStateMsg(*st)), "a failed send finished the handler");
  return !ended_;
}

void Handler::sendRevoked(const kep::Cap& cap) {
  std::vector<kep::Scope> scopes;
  if (sentState_) {
    for (const consent::GrantInfo& g : sentState_->Granted) {
      if (g.cap != cap) continue;
      auto w = g.scope.KEP();
      if (w && *w) scopes.push_back(internal::wireScope(**w));
      if (scopes.size() >= kMaxRevokedScopes) break;
    }
  }
  if (scopes.empty()) {
    kep::CtlPermRevoked m;
    m.cap = cap;
    base::IgnoreError(sendErr(m), "a failed send finished the handler");
    return;
  }
  for (const kep::Scope& s : scopes) {
    kep::CtlPermRevoked m;
    m.cap = cap;
    m.scope = s;
    if (sendErr(m)) return;
  }
}

void Handler::sendSuspend(const consent::SuspendState& s) {
  if (sentSusp_ && *sentSusp_ == s) return;
  sentSusp_ = s;
  kep::CtlInputSuspended m;
  m.suspended = s.Suspended;
  m.reason = s.Reason;
  base::IgnoreError(sendErr(m), "a failed send finished the handler");
}

}  // namespace kestrova::control
