// The consent vocabulary: what the consent engine, its callers (the session host, the desktop
// host and its consent windows, the file executors) and its audit sink share. Everything here
// is plain data with a few text conversions; the engine fills and uses it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/consent/scope.h"
#include "base/error.h"
#include "base/time.h"
#include "kep/codes.h"
#include "kep/control.h"

namespace kestrova::consent {

using kep::Cap;
using kep::Decision;
using kep::EndReason;
using kep::PermMode;
using kep::PermResultReason;
using kep::SuspendReason;

// The order in which the engine walks every capability (revoke hooks of an ending session,
// the granted list of a state).
inline const std::array<Cap, 10> capOrder = {
    kep::CapScreenView,   kep::CapInputControl, kep::CapClipboardRead, kep::CapClipboardWrite,
    kep::CapAudioListen,  kep::CapAudioSpeak,   kep::CapSessionRecord, kep::CapFsBrowse,
    kep::CapFileDownload, kep::CapFileUpload,
};

// 16 bytes naming one session.
struct SessionID {
  std::array<uint8_t, 16> bytes{};

  // The unpadded base64url form: always 22 characters.
  std::string String() const;
  bool IsZero() const;
  friend bool operator==(const SessionID&, const SessionID&) = default;
  friend bool operator<(const SessionID& a, const SessionID& b) { return a.bytes < b.bytes; }
};

// The random identity of a prompt.
using PromptID = std::string;

enum class PromptKind : uint8_t { kPromptSession = 1, kPromptPermission = 2 };
inline constexpr PromptKind PromptSession = PromptKind::kPromptSession;
inline constexpr PromptKind PromptPermission = PromptKind::kPromptPermission;
// "session", "permission"; any other value "unknown".
std::string_view String(PromptKind k);

// The class of a file a request is about: "executable", "macro", "archive", "other", or none.
struct FileClass : kep::TextEnum<FileClass> {
  using TextEnum::TextEnum;
  // True for the four classes and the empty text.
  bool Valid() const;
};

// 1 selects the Windows rules; any other value the generic ones.
enum class Platform : uint8_t {};
inline constexpr Platform PlatformWindows{1};

// The state of the peer's key pin as the session host reports it.
enum class PeerStatus : uint8_t { kPeerNew = 1, kPeerKnown = 2, kPeerKeyChanged = 3 };
inline constexpr PeerStatus PeerNew = PeerStatus::kPeerNew;
inline constexpr PeerStatus PeerKnown = PeerStatus::kPeerKnown;
inline constexpr PeerStatus PeerKeyChanged = PeerStatus::kPeerKeyChanged;

struct PeerInfo {
  std::string PeerID;      // the peer's device ID
  std::string PeerKey;     // fingerprint of the peer's key
  std::string ViewerName;  // the viewer's display name
  std::string Reason;      // the viewer's stated reason
  std::string SAS;         // short authentication string
  PeerStatus Status{};
  int64_t KnownCount = 0;  // left zero by the session host
  base::Time LastSeen{};   // left zero by the session host
  bool RevocationUnchecked = false;
};

// What Check is asked.
struct Action {
  Cap cap;
  Scope scope;
  bool Network = false;  // the caller knows the target is a network location
};

struct GrantInfo {
  Cap cap;
  Scope scope;
  PermMode Mode;
  friend bool operator==(const GrantInfo&, const GrantInfo&) = default;
};

struct PermState {
  std::vector<GrantInfo> Granted;
  bool InputSuspended = false;
  friend bool operator==(const PermState&, const PermState&) = default;
};

struct SuspendState {
  bool Suspended = false;
  SuspendReason Reason;  // empty when not suspended
  friend bool operator==(const SuspendState&, const SuspendState&) = default;
};

enum class TrustState : uint8_t {};
inline constexpr TrustState TrustNone{0};
inline constexpr TrustState TrustBound{1};
inline constexpr TrustState TrustKeyChanged{2};
inline constexpr TrustState TrustExpired{3};
// "none", "bound", "key_changed", "expired"; other values "TrustState(%d)".
std::string String(TrustState s);

struct TrustDecision {
  TrustState State{};
  std::vector<Cap> Rights;
};

enum class EventKind : uint8_t {
  EventSuspension = 1,  // Suspend
  EventState = 2,       // SID, State
  EventRevoked = 3,     // SID, Cap
  EventEnded = 4,       // SID, EndReason
  EventNotice = 5,      // SID, Cap, Notice
};
using enum EventKind;

enum class NoticeKind : uint8_t { NoticeRateLimited = 1, NoticeCapBlocked = 2 };
using enum NoticeKind;

// What subscribers receive; only the fields named for the kind are set.
struct Event {
  EventKind Kind{};
  SessionID SID;
  Cap cap;
  SuspendState Suspend;
  PermState State;
  EndReason endReason;
  NoticeKind Notice{};
  friend bool operator==(const Event&, const Event&) = default;
};

enum class AuditKind : uint8_t {
  AuditSessionDecision = 1,
  AuditPermDecision = 2,
  AuditPermRevoked = 3,
  AuditSessionEnd = 4,
  AuditReplyRejected = 5,
  AuditCapBlocked = 6,
  AuditBadRequest = 7,
};
using enum AuditKind;
// The record kind's text; "unknown" for 0 and values above 7.
std::string_view String(AuditKind k);

enum class DecidedBy : uint8_t { ByNone = 0, ByUser = 1, ByAuto = 2 };
using enum DecidedBy;

enum class AutoRule : uint8_t {
  RuleNone = 0,
  RuleTimeout = 1,           // the prompt's deadline passed
  RuleQueueFull = 2,         // too many requests pending
  RuleRateLimited = 3,       // more than 10 requests within 60 s
  RuleRecentDeny = 4,        // the same request was denied less than 30 s ago
  RuleBlocked = 5,           // the capability is blocked for the session
  RuleCovered = 6,           // an existing grant already covers the request
  RulePromptFailed = 7,      // the prompt window could not be opened
  RuleRevoked = 8,           // revoked, session ended or engine closed
  RuleInputUnavailable = 9,  // input injection is unavailable
  RuleDestRefused = 10,      // the chosen upload destination was refused
  RuleClipboardOff = 11,     // the host does not allow clipboard capabilities
  RuleExtraTrust = 12,       // allowed through an extra-trust binding
};
using enum AutoRule;

enum class Violation : uint8_t {
  ViolationNone = 0,
  ViolationUnknownPrompt = 1,  // reply to an unknown or already resolved prompt
  ViolationDecision = 2,       // decision not offered
  ViolationScope = 3,          // bad scope choice
  ViolationTooEarly = 4,       // decision too early
  ViolationDest = 5,           // destination folder refused
};
using enum Violation;

// What the audit sink receives.
struct AuditEvent {
  AuditKind Kind{};
  SessionID SID;
  std::string PeerID;
  std::string PeerKey;
  int64_t RID = 0;
  Cap cap;
  Scope scope;
  std::vector<Cap> Caps;
  Decision decision;
  PermResultReason Reason;
  DecidedBy By = ByNone;
  AutoRule Rule = RuleNone;
  Violation violation = ViolationNone;
  EndReason endReason;
  FileClass fileClass;
  bool Network = false;
  std::string Dest;
  TrustState Trust{};
  friend bool operator==(const AuditEvent&, const AuditEvent&) = default;
};

// Receives audit records on the task of the operation that produced them, in production order.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual void Record(const AuditEvent& ev) = 0;
};

// Discards every record: the engine's sink when none is configured.
AuditSink& nopAudit();

// Sentinel errors; callers compare with base::Is through the wrap chain.
inline const base::Error ErrPermissionDenied = base::Error::New("consent: permission denied");
inline const base::Error ErrBadRequest = base::Error::New("consent: bad request");
inline const base::Error ErrBadScope = base::Error::New("consent: bad scope");
inline const base::Error ErrUnknownSession = base::Error::New("consent: unknown session");
inline const base::Error ErrSessionEnded = base::Error::New("consent: session ended");
inline const base::Error ErrBusy = base::Error::New("consent: busy");
inline const base::Error ErrEngineClosed = base::Error::New("consent: engine closed");
inline const base::Error ErrUnknownPrompt = base::Error::New("consent: unknown prompt");
inline const base::Error ErrBadPromptReply = base::Error::New("consent: bad prompt reply");
inline const base::Error ErrDecisionTooEarly = base::Error::New("consent: decision too early");
inline const base::Error ErrInputControlUnavailable =
    base::Error::New("consent: input control unavailable");
inline const base::Error ErrExtraTrustRefused =
    base::Error::New("consent: request refused by the extra-trusted binding");

}  // namespace kestrova::consent
