// Internals of the session host that its tests use.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "agent/consent/engine.h"
#include "agent/encode/encode.h"
#include "agent/session/audit_internal.h"
#include "agent/session/config.h"
#include "agent/session/host.h"
#include "agent/session/session.h"
#include "base/context.h"
#include "base/error.h"

namespace kestrova::session::internal {

// What the host runs that lives elsewhere: the encoder warm-up at the start of Run and the
// session runner of an accepted request. Unset members take the defaults.
struct hooks {
  std::function<base::Error(const base::Context&)> warm;
  std::function<void(sess&)> run;
};

base::Result<std::unique_ptr<Host>> newHost(Config cfg, hooks h);

// Runs an accepted session without media until a stop request, the end of the viewer's
// signalling session or the session's cancellation, then finishes it. The host's tests of
// admission run sessions with it; the host itself runs sess::run.
void holdSession(sess& s);

// The refusal reason sent for a consent refusal: the eleven reasons pass, anything else (none
// included) is "denied".
kep::RejectReason refusalReason(const kep::RejectReason& r);

// The consent engine's audit sink when both the host's adapter and Config.ConsentAudit exist:
// each record goes to the adapter first, then to the other.
class jointAudit final : public consent::AuditSink {
 public:
  jointAudit(consent::AuditSink* first, consent::AuditSink* second)
      : first_(first), second_(second) {}
  void Record(const consent::AuditEvent& ev) override;

 private:
  consent::AuditSink* first_;
  consent::AuditSink* second_;
};

// Test access to the host's private state.
struct hostAccess {
  static std::shared_ptr<sess> find(Host& h, const kep::SessionID& sid) { return h.find(sid); }
  static std::vector<kep::Feature> sessionFeatures(Host& h) { return h.sessionFeatures(); }
  static std::vector<kep::Feature> featuresNow(Host& h) { return h.featuresNow(); }
  static hostAudit* audit(Host& h) { return h.audit_.get(); }
  static bool secureMarked(Host& h, const kep::SessionID& sid) {
    std::lock_guard lock(h.secMu_);
    return h.secure_.contains(sid);
  }
  static size_t count(Host& h) {
    std::lock_guard lock(h.mu_);
    return h.sessions_.size();
  }
};

}  // namespace kestrova::session::internal
