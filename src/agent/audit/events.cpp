#include <algorithm>
#include <typeindex>

#include "agent/audit/events_internal.h"
#include "agent/audit/record_internal.h"
#include "base/format.h"
#include "base/utf8.h"

namespace kestrova::audit {

using internal::fieldSet;
using internal::subjectRule;

namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

base::Error enumValid(std::string_view label, const std::string& v,
                      std::initializer_list<std::string_view> members) {
  if (std::find(members.begin(), members.end(), v) != members.end()) return {};
  return base::Errorf("unknown %s %q", label, v);
}

}  // namespace

base::Error SessionID::valid() const {
  if (value.size() != 22) return base::Errorf("session ID must be %d characters", 22);
  if (!internal::decodeB64(value, 16))
    return base::Error::New("session ID is not canonical base64url");
  return {};
}

base::Error PeerID::valid() const {
  bool ok = value.size() == 9 && value[0] != '0';
  for (char c : value) ok = ok && c >= '0' && c <= '9';
  if (!ok) return base::Error::New("peer ID must be 9 digits not starting with 0");
  return {};
}

base::Error PeerKey::valid() const {
  bool ok = value.size() == 19;
  for (size_t i = 0; ok && i < value.size(); ++i) {
    const char c = value[i];
    ok = (i % 5 == 4) ? c == '-' : ((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'));
  }
  if (!ok) return base::Error::New("peer key fingerprint must look like ABCD-EFGH-IJKL-MNOP");
  return {};
}

base::Error Code::valid() const {
  if (value.empty() || value.size() > 64) return base::Errorf("code must be 1..%d characters", 64);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool base = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!base && (i == 0 || (c != '.' && c != '_' && c != '-'))) {
      return base::Error::New("code must match [a-z0-9][a-z0-9._-]*");
    }
  }
  return {};
}

base::Error TransferID::valid() const {
  if (value.size() != 16 || !std::all_of(value.begin(), value.end(), isLowerHex)) {
    return base::Errorf("transfer ID must be %d lower-case hex digits", 16);
  }
  return {};
}

base::Error Signature::valid() const {
  if (value.size() != 128 || !std::all_of(value.begin(), value.end(), isLowerHex)) {
    return base::Errorf("signature must be %d lower-case hex digits", 128);
  }
  return {};
}

base::Error PeerStatus::valid() const {
  return enumValid("peer status", value, {"new", "known", "key_changed"});
}
base::Error Capability::valid() const {
  return enumValid(
      "capability", value,
      {"screen.view", "input.control", "clipboard.read", "clipboard.write", "fs.browse",
       "file.download", "file.upload", "audio.listen", "audio.speak", "session.record"});
}
base::Error Decision::valid() const {
  return enumValid("decision", value, {"allow_once", "allow_session", "deny", "timeout"});
}
base::Error Actor::valid() const { return enumValid("actor", value, {"user", "auto"}); }
base::Error DecisionReason::valid() const {
  return enumValid("decision reason", value,
                   {"user", "timeout", "queue_full", "rate_limited", "revoked"});
}
base::Error EndReason::valid() const {
  return enumValid("end reason", value, {"user", "host_closed", "timeout", "revoked", "error"});
}
base::Error Direction::valid() const {
  return enumValid("direction", value, {"host_to_viewer", "viewer_to_host"});
}
base::Error SecureDesktopState::valid() const {
  return enumValid("secure desktop state", value, {"enter", "leave", "approve", "deny", "timeout"});
}
base::Error Party::valid() const { return enumValid("party", value, {"host", "viewer"}); }
base::Error TLogReason::valid() const {
  return enumValid("transparency failure reason", value,
                   {"not_logged", "bad_signature", "malformed", "forked", "rewound", "inconsistent",
                    "bad_proof", "other"});
}

std::string Digest::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

namespace internal {

std::string sanitizeText(std::string_view text, size_t limit, bool fileName) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  while (!text.empty()) {
    auto [r, width] = base::DecodeRune(text);
    text.remove_prefix(width);
    const bool replace = r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x200E ||
                         r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
                         (r >= 0x2066 && r <= 0x2069) || (fileName && (r == '/' || r == '\\'));
    if (replace) r = base::kRuneError;
    std::string enc;
    base::AppendRune(enc, r);
    if (out.size() + enc.size() > limit) break;
    out += enc;
  }
  return out;
}

void fieldSet::fail(std::string_view key, const base::Error& cause) {
  if (err_) return;
  err_ = base::Errorf("%w: %s: %v", ErrInvalidEvent, key, cause);
}

void fieldSet::putText(std::string_view key, std::string_view v, size_t limit, bool fileName,
                       bool optional) {
  if (v.empty()) {
    if (!optional) fail(key, base::Error::New("required"));
    return;
  }
  m_.insert_or_assign(std::string(key), Value(sanitizeText(v, limit, fileName)));
}

void fieldSet::putUint(std::string_view key, uint64_t v) {
  if (v > kMaxInt) return fail(key, base::Errorf("value %d exceeds 2^53-1", v));
  m_.insert_or_assign(std::string(key), Value(v));
}

namespace {

void putTreeHead(fieldSet& fs, std::string_view prefix, const std::optional<TreeHead>& h) {
  if (!h) return;
  const std::string p(prefix);
  fs.putUint(p + "_size", h->Size);
  fs.putUint(p + "_time", h->Timestamp);
  fs.putHex(p + "_root", h->Root);
  fs.putToken(p + "_sig", h->Signature, false);
}

}  // namespace
}  // namespace internal

#define EVENT(Type, Name, Rule)                                   \
  std::string_view Type::EventName() const { return Name; }       \
  subjectRule Type::subject() const { return subjectRule::Rule; } \
  void Type::put([[maybe_unused]] fieldSet& fs) const

EVENT(SessionStart, "session.start", kSessionKey) {
  fs.putToken("peer_status", PeerStatus, false);
  fs.putBool("sas_shown", SASShown);
}
EVENT(SessionEnd, "session.end", kSessionKey) {
  fs.putToken("reason", Reason, false);
  fs.putToken("by", By, true);
  fs.putUint("duration_ms", DurationMS);
}
EVENT(PermDecision, "perm.decision", kSessionKey) {
  fs.putToken("cap", Cap, false);
  if (Scope) {
    if (Cap.value != "fs.browse") {
      fs.fail("scope", base::Error::New("only fs.browse has a scope"));
    } else if (Scope->Roots) {
      if (!Scope->Path.empty() || Scope->Recursive) {
        fs.fail("scope", base::Error::New("roots scope has no path"));
      } else {
        fs.putObject("scope", Object{{"roots", Value(true)}});
      }
    } else if (Scope->Path.empty()) {
      fs.fail("scope.path", base::Error::New("required"));
    } else {
      fs.putObject(
          "scope",
          Object{{"path", Value(internal::sanitizeText(Scope->Path, internal::kPathLimit, false))},
                 {"recursive", Value(Scope->Recursive)}});
    }
  }
  fs.putToken("decision", Decision, false);
  fs.putToken("by", By, false);
  fs.putToken("reason", Reason, true);
  fs.putToken("rule", Rule, true);
}
EVENT(PermRevoked, "perm.revoked", kSessionKey) {
  fs.putToken("cap", Cap, false);
  fs.putToken("by", By, false);
}
EVENT(InputDropped, "input.dropped", kSessionKey) {
  fs.putToken("reason", Reason, false);
  fs.putUint("count", Count);
  fs.putUint("interval_ms", IntervalMS);
}
EVENT(ProtocolViolation, "protocol.violation", kNone) {
  fs.putToken("code", Code, false);
  fs.putToken("msg_type", MsgType, true);
  fs.putText("path", Path, internal::kRawPathLimit, false, true);
}
EVENT(EnvelopeRejected, "envelope.rejected", kNone) { fs.putToken("reason", Reason, false); }
EVENT(PeerBlocked, "peer.blocked", kPeer) {
  fs.putToken("reason", Reason, false);
  fs.putToken("by", By, false);
}
EVENT(RequestPaused, "request.paused", kPeer) {
  fs.putToken("by", By, false);
  if (Suppressed != 0) fs.putUint("suppressed", Suppressed);
}
EVENT(TrustBind, "trust.bind", kPeer) { fs.putToken("by", By, false); }
EVENT(TrustRevoke, "trust.revoke", kPeer) {
  fs.putToken("reason", Reason, false);
  fs.putToken("by", By, false);
}
EVENT(TrustSessionStart, "trust.session.start", kSession) {}
EVENT(TrustSessionEnd, "trust.session.end", kSession) {
  fs.putUint("files", Files);
  fs.putUint("duration_ms", DurationMS);
}
EVENT(TrustRefused, "trust.refused", kPeer) { fs.putToken("reason", Reason, false); }
EVENT(SettingsChange, "settings.change", kNone) {
  fs.putToken("setting", Setting, false);
  fs.putToken("by", By, false);
}
EVENT(SettingsChangeDenied, "settings.change_denied", kNone) {
  fs.putToken("setting", Setting, false);
  fs.putToken("by", By, false);
}
EVENT(SettingsTamper, "settings.tamper", kNone) {
  fs.putToken("setting", Setting, true);
  fs.putToken("reason", Reason, false);
}
EVENT(FSRoots, "fs.roots", kSessionKey) {
  fs.putToken("decision", Decision, false);
  fs.putUint("entries", Entries);
}
EVENT(FSList, "fs.list", kSessionKey) {
  fs.putText("path", Path, internal::kPathLimit, false, false);
  fs.putToken("decision", Decision, false);
  fs.putUint("entries", Entries);
}
EVENT(FileOffer, "file.offer", kSessionKey) {
  fs.putToken("xfer_id", XferID, false);
  fs.putText("name", Name, internal::kFileNameLimit, true, false);
  fs.putUint("size", Size);
  if (SHA256) fs.putHex("sha256", *SHA256);
  fs.putText("dest", Dest, internal::kPathLimit, false, true);
  fs.putToken("decision", Decision, false);
}
EVENT(FileRequest, "file.request", kSessionKey) {
  fs.putToken("xfer_id", XferID, false);
  fs.putText("path", Path, internal::kPathLimit, false, false);
  fs.putUint("size", Size);
  fs.putToken("decision", Decision, false);
}
EVENT(FileDone, "file.done", kSessionKey) {
  fs.putToken("xfer_id", XferID, false);
  fs.putToken("direction", Direction, false);
  fs.putUint("size", Size);
  fs.putHex("sha256", SHA256);
  fs.putText("path", Path, internal::kPathLimit, false, false);
  fs.putToken("quarantine", Quarantine, true);
}
EVENT(FileError, "file.error", kSessionKey) {
  fs.putToken("xfer_id", XferID, false);
  fs.putToken("code", Code, false);
}
EVENT(FileCancel, "file.cancel", kSessionKey) {
  fs.putToken("xfer_id", XferID, false);
  fs.putToken("reason", Reason, false);
  fs.putToken("by", By, false);
}
EVENT(ClipboardTransfer, "clipboard.transfer", kSessionKey) {
  fs.putToken("direction", Direction, false);
  fs.putUint("size", Size);
}
EVENT(Probe, "audit.probe", kNone) {}
EVENT(DesktopSecure, "desktop.secure", kSession) { fs.putToken("state", State, false); }
EVENT(TLogFailed, "tlog.failed", kPeer) {
  fs.putToken("reason", Reason, false);
  fs.putHex("leaf_hash", Leaf);
  internal::putTreeHead(fs, "head", Head);
  internal::putTreeHead(fs, "prev", Previous);
}
#undef EVENT

namespace {

bool inCatalogue(const Event& ev) {
  static const std::type_index kTypes[] = {
      typeid(SessionStart),
      typeid(SessionEnd),
      typeid(PermDecision),
      typeid(PermRevoked),
      typeid(InputDropped),
      typeid(ProtocolViolation),
      typeid(EnvelopeRejected),
      typeid(PeerBlocked),
      typeid(RequestPaused),
      typeid(TrustBind),
      typeid(TrustRevoke),
      typeid(TrustSessionStart),
      typeid(TrustSessionEnd),
      typeid(TrustRefused),
      typeid(SettingsChange),
      typeid(SettingsChangeDenied),
      typeid(SettingsTamper),
      typeid(FSRoots),
      typeid(FSList),
      typeid(FileOffer),
      typeid(FileRequest),
      typeid(FileDone),
      typeid(FileError),
      typeid(FileCancel),
      typeid(ClipboardTransfer),
      typeid(Probe),
      typeid(DesktopSecure),
      typeid(TLogFailed),
  };
  static_assert(std::size(kTypes) == 28);
  const std::type_index t(typeid(ev));
  return std::find(std::begin(kTypes), std::end(kTypes), t) != std::end(kTypes);
}

}  // namespace

base::Result<Object> eventFields(const Subject& subject, const Event* ev) {
  if (ev == nullptr || !inCatalogue(*ev)) {
    return base::Fail(
        base::Errorf("%w: event must be a non-nil value of an event type", ErrInvalidEvent));
  }
  Object m;
  fieldSet fs(m);
  const subjectRule rule = ev->subject();
  fs.putToken("sid", subject.SID,
              rule != subjectRule::kSession && rule != subjectRule::kSessionKey);
  fs.putToken("peer_id", subject.PeerID, rule == subjectRule::kNone);
  fs.putToken("peer_key", subject.PeerKey, rule != subjectRule::kSessionKey);
  ev->put(fs);
  if (fs.err()) return base::Fail(base::Errorf("%s: %w", ev->EventName(), fs.err()));
  m.insert_or_assign("event", Value(std::string(ev->EventName())));
  return m;
}

}  // namespace kestrova::audit
