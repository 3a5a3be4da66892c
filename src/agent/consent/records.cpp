#include "agent/consent/records.h"

#include "base/format.h"
#include "kep/b64u.h"

namespace kestrova::consent {

std::string SessionID::String() const { return kep::EncodeB64u(bytes); }

bool SessionID::IsZero() const { return *this == SessionID{}; }

std::string_view String(PromptKind k) {
  switch (k) {
    case PromptSession:
      return "session";
    case PromptPermission:
      return "permission";
  }
  return "unknown";
}

bool FileClass::Valid() const {
  return empty() || *this == "executable" || *this == "macro" || *this == "archive" ||
         *this == "other";
}

std::string String(TrustState s) {
  switch (static_cast<uint8_t>(s)) {
    case 0:
      return "none";
    case 1:
      return "bound";
    case 2:
      return "key_changed";
    case 3:
      return "expired";
  }
  return base::Sprintf("TrustState(%d)", static_cast<int>(s));
}

std::string_view String(AuditKind k) {
  switch (k) {
    case AuditSessionDecision:
      return "session_decision";
    case AuditPermDecision:
      return "perm_decision";
    case AuditPermRevoked:
      return "perm_revoked";
    case AuditSessionEnd:
      return "session_end";
    case AuditReplyRejected:
      return "reply_rejected";
    case AuditCapBlocked:
      return "cap_blocked";
    case AuditBadRequest:
      return "bad_request";
  }
  return "unknown";
}

namespace {
class NopAudit final : public AuditSink {
 public:
  void Record(const AuditEvent&) override {}
};
}  // namespace

AuditSink& nopAudit() {
  static NopAudit sink;
  return sink;
}

}  // namespace kestrova::consent
