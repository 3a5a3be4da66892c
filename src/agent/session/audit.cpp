#include <algorithm>
#include <chrono>
#include <exception>

#include "agent/session/audit_internal.h"
#include "kep/b64u.h"

namespace kestrova::session {
namespace internal {

std::string sanitizeCode(std::string_view text) {
  constexpr size_t kMax = 64;
  std::string out;
  out.reserve(std::min(text.size(), kMax));
  for (const char raw : text) {
    if (out.size() == kMax) break;
    char c = raw;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool first = out.empty();
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c == '-' || c == '.' || c == '_') {
      out.push_back(first ? 'x' : c);
    } else {
      out.push_back(first ? 'x' : '_');
    }
  }
  return out.empty() ? std::string("unknown") : out;
}

base::Error hostAudit::tryWrite(const audit::Subject& subject, const audit::Event& ev) {
  if (w_ == nullptr) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *clock_, kAuditWriteTimeout);
  base::Error err;
  try {
    err = w_->Write(ctx, subject, ev);
  } catch (const std::exception& e) {
    err = base::Errorf("audit writer failed: %s", e.what());
  } catch (...) {
    err = base::Error::New("audit writer failed");
  }
  cancel();
  if (!err) {
    failed_.store(false);
    return {};
  }
  // A refused record tells nothing about whether the log can store: raising the latch for it
  // would let one bad value end every controlled session.
  const bool refused = base::Is(err, audit::ErrInvalidEvent);
  if (!refused) failed_.store(true);
  if (warn_) warn_(err);
  if (!refused && onFail_) onFail_(err);
  return base::Errorf("audit log: %w", err);
}

base::Error tryWrite(hostAudit* a, const audit::Subject& subject, const audit::Event& ev) {
  if (a == nullptr) return {};
  return a->tryWrite(subject, ev);
}

namespace {

audit::Subject consentSubject(const consent::AuditEvent& ev) {
  return {ev.SID.String(), ev.PeerID, ev.PeerKey};
}

const char* actor(consent::DecidedBy by) { return by == consent::ByUser ? "user" : "auto"; }

const char* replyCode(consent::Violation v) {
  switch (v) {
    case consent::ViolationUnknownPrompt:
      return "reply_unknown_prompt";
    case consent::ViolationDecision:
      return "reply_decision";
    case consent::ViolationScope:
      return "reply_scope";
    case consent::ViolationTooEarly:
      return "reply_too_early";
    default:
      return "reply_unknown";
  }
}

bool isAllow(const consent::Decision& d) {
  return d == kep::DecisionAllowOnce || d == kep::DecisionAllowSession;
}

}  // namespace

void hostAudit::Record(const consent::AuditEvent& ev) {
  const audit::Subject subject = consentSubject(ev);
  const bool extraTrust = ev.Rule == consent::RuleExtraTrust;
  const std::string rule = extraTrust ? "extra_trust" : "";
  // Adapters ignore write errors: the latch, warn and onFail already act on them.
  switch (ev.Kind) {
    case consent::AuditSessionDecision: {
      if (isAllow(ev.decision)) {
        if (extraTrust) {
          base::IgnoreError(tryWrite(subject, audit::TrustSessionStart{}), "latched");
        }
        for (const auto& cap : ev.Caps) {
          audit::PermDecision rec;
          rec.Cap = cap.String();
          rec.Decision = ev.decision.String();
          rec.By = actor(ev.By);
          rec.Rule = rule;
          base::IgnoreError(tryWrite(subject, rec), "latched");
        }
      } else if (extraTrust) {
        audit::TrustRefused rec;
        rec.Reason = ev.Trust == consent::TrustExpired ? "expired" : "key_changed";
        audit::Subject peerOnly;
        peerOnly.PeerID = ev.PeerID;
        base::IgnoreError(tryWrite(peerOnly, rec), "latched");
      }
      return;
    }
    case consent::AuditPermDecision: {
      audit::PermDecision rec;
      rec.Cap = ev.cap.String();
      rec.Decision = ev.decision.String();
      rec.By = actor(ev.By);
      rec.Reason = ev.Reason.String();
      rec.Rule = rule;
      if (ev.cap == kep::CapFsBrowse && !ev.scope.IsZero()) {
        rec.Scope = audit::FSScope{ev.scope.Roots, ev.scope.Path, ev.scope.Recursive};
      }
      base::IgnoreError(tryWrite(subject, rec), "latched");
      return;
    }
    case consent::AuditPermRevoked: {
      audit::PermRevoked rec;
      rec.Cap = ev.cap.String();
      rec.By = actor(ev.By);
      base::IgnoreError(tryWrite(subject, rec), "latched");
      return;
    }
    case consent::AuditReplyRejected: {
      audit::ProtocolViolation rec;
      rec.Code = replyCode(ev.violation);
      base::IgnoreError(tryWrite(subject, rec), "latched");
      return;
    }
    case consent::AuditBadRequest: {
      audit::ProtocolViolation rec;
      rec.Code = "bad_request";
      base::IgnoreError(tryWrite(subject, rec), "latched");
      return;
    }
    default:
      // The session end is written by the session itself; a blocked capability is not a
      // record of its own.
      return;
  }
}

audit::Subject subjectOf(const kep::SessionID& sid, const signalclient::Peer& peer) {
  return {kep::EncodeB64u(sid), peer.ID, peer.Fingerprint};
}

base::Error sessionAudit::violation(std::string_view code, std::string_view msgType) {
  audit::ProtocolViolation rec;
  rec.Code = std::string(code);
  rec.MsgType = std::string(msgType);
  return tryWrite(audit, subject, rec);
}

base::Error sessionAudit::auditStart(signalclient::PinState pin, bool extraTrust) {
  start = clock->Now();
  audit::SessionStart rec;
  rec.PeerStatus = pin == signalclient::PinMatch     ? "known"
                   : pin == signalclient::PinChanged ? "key_changed"
                                                     : "new";
  rec.SASShown = !extraTrust;
  if (auto err = tryWrite(audit, subject, rec)) return err;
  startWritten = true;
  return {};
}

void sessionAudit::auditEnd(std::string_view reason, std::string_view by) {
  if (!startWritten) return;
  audit::SessionEnd rec;
  static constexpr std::string_view kReasons[] = {"user", "error", "revoked", "timeout",
                                                  "host_closed"};
  // Any other reason ends a session as "error"; the record says so too.
  rec.Reason = std::find(std::begin(kReasons), std::end(kReasons), reason) != std::end(kReasons)
                   ? std::string(reason)
                   : std::string("error");
  rec.By = std::string(by);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock->Now() - start);
  rec.DurationMS = ms.count() > 0 ? static_cast<uint64_t>(ms.count()) : 0;
  base::IgnoreError(tryWrite(audit, subject, rec), "latched and reported through warn");
}

void violationAudit::Record(const control::AuditEvent& ev) {
  const std::string name(control::String(ev.Kind));
  if (s_->emit) {
    Event e;
    e.Kind = EventViolation;
    e.Detail = name;
    s_->emit(std::move(e));
  }
  // The type comes from the viewer: cleaned, so an odd one can neither be refused by the log
  // (keeping the violation out of it) nor be stored as it came.
  const std::string type = ev.Type.empty() ? std::string() : sanitizeCode(ev.Type);
  base::IgnoreError(s_->violation(name, type), "latched");
}

void dropAudit::InputDropped(const inputgate::Drop& d) {
  const std::string& reason = d.reason.String();
  if (s_->emit) {
    Event e;
    e.Kind = EventWarning;
    e.Detail = std::string(DetailInputDroppedPrefix) + reason;
    s_->emit(std::move(e));
  }
  audit::InputDropped rec;
  rec.Reason = sanitizeCode(reason);
  rec.Count = d.Count;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d.Interval).count();
  rec.IntervalMS = ms > 0 ? static_cast<uint64_t>(ms) : 0;
  base::IgnoreError(tryWrite(s_->audit, s_->subject, rec), "latched");
}

void settingsAudit::Record(const settings::Event& ev) {
  if (ev.type == "settings.tamper") {
    audit::SettingsTamper rec;
    rec.Reason = sanitizeCode(ev.reason);
    base::IgnoreError(tryWrite(a_, {}, rec), "latched");
  } else if (ev.type == "settings.change_denied") {
    auto write = [&](std::string_view field) {
      audit::SettingsChangeDenied rec;
      rec.Setting = sanitizeCode(field);
      rec.By = "user";
      base::IgnoreError(tryWrite(a_, {}, rec), "latched");
    };
    if (ev.fields.empty()) write("");
    for (const auto& f : ev.fields) write(f);
  }
}

base::Error recordEnvelopeRejected(hostAudit* a, std::string_view reason) {
  audit::EnvelopeRejected rec;
  rec.Reason = sanitizeCode(reason);
  return tryWrite(a, {}, rec);
}

}  // namespace internal

base::Error RecordSettingsChange(AuditWriter* w, const settings::Settings& oldS,
                                 const settings::Settings& newS, base::Clock& clock) {
  if (w == nullptr) return {};
  internal::hostAudit a(w, {}, {}, clock);
  base::Error first;
  for (const auto& ch : settings::Diff(oldS, newS)) {
    audit::SettingsChange rec;
    rec.Setting = internal::sanitizeCode(ch.field);
    rec.By = "user";
    if (auto err = a.tryWrite({}, rec); err && !first) first = err;
  }
  return first;
}

base::Error RecordSettingsUnsupportedVersion(AuditWriter* w, base::Clock& clock) {
  if (w == nullptr) return {};
  internal::hostAudit a(w, {}, {}, clock);
  audit::SettingsTamper rec;
  rec.Reason = "unsupported_version";
  return a.tryWrite({}, rec);
}

namespace {

// The writer's latch and the sink over it, owned together.
class ownedSettingsAudit final : public settings::AuditSink {
 public:
  explicit ownedSettingsAudit(AuditWriter& w) : host_(&w), sink_(&host_) {}
  void Record(const settings::Event& ev) override { sink_.Record(ev); }

 private:
  internal::hostAudit host_;
  internal::settingsAudit sink_;
};

}  // namespace

std::unique_ptr<settings::AuditSink> NewSettingsAudit(AuditWriter& w) {
  return std::make_unique<ownedSettingsAudit>(w);
}

}  // namespace kestrova::session
