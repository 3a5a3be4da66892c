// The closed catalogue of audit events. A writer fills a value of one of these types, names
// who the record is about in a Subject, and hands both to Log::Write. Each type checks its own
// fields; free text is sanitised rather than refused.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agent/audit/errors.h"
#include "agent/audit/value.h"
#include "base/error.h"

namespace kestrova::audit {

namespace internal {
class fieldSet;
enum class subjectRule : uint8_t { kNone = 0, kPeer = 1, kSession = 2, kSessionKey = 3 };
}  // namespace internal

// A text type of this package: holds its text and converts from strings.
template <class D>
struct textType {
  std::string value;

  textType() = default;
  textType(std::string v) : value(std::move(v)) {}
  textType(std::string_view v) : value(v) {}
  textType(const char* v) : value(v) {}

  bool empty() const { return value.empty(); }
  friend bool operator==(const textType& a, const textType& b) = default;
};

// Identifiers: valid() returns null or the refusal.
struct SessionID : textType<SessionID> {
  using textType::textType;
  // 22 characters: canonical unpadded base64url of 16 bytes.
  base::Error valid() const;
};
struct PeerID : textType<PeerID> {
  using textType::textType;
  // 9 ASCII digits, the first not "0".
  base::Error valid() const;
};
struct PeerKey : textType<PeerKey> {
  using textType::textType;
  // ABCD-EFGH-IJKL-MNOP with letters A-Z and digits 2-7.
  base::Error valid() const;
};
// Reason, setting and rule codes: checked by form only.
struct Code : textType<Code> {
  using textType::textType;
  base::Error valid() const;
};
struct TransferID : textType<TransferID> {
  using textType::textType;
  base::Error valid() const;
};
// A 64-byte signature as 128 lower-case hexadecimal digits.
struct Signature : textType<Signature> {
  using textType::textType;
  base::Error valid() const;
};

// Enumerations: valid() accepts exactly the listed members.
#define KESTROVA_AUDIT_ENUM(Name) \
  struct Name : textType<Name> {  \
    using textType::textType;     \
    base::Error valid() const;    \
  };
KESTROVA_AUDIT_ENUM(PeerStatus)
KESTROVA_AUDIT_ENUM(Capability)
KESTROVA_AUDIT_ENUM(Decision)
KESTROVA_AUDIT_ENUM(Actor)
KESTROVA_AUDIT_ENUM(DecisionReason)
KESTROVA_AUDIT_ENUM(EndReason)
KESTROVA_AUDIT_ENUM(Direction)
KESTROVA_AUDIT_ENUM(SecureDesktopState)
KESTROVA_AUDIT_ENUM(Party)
KESTROVA_AUDIT_ENUM(TLogReason)
#undef KESTROVA_AUDIT_ENUM

// Free text: never refused, sanitised and cut to the field's limit when written.
using Path = std::string;
using RawPath = std::string;
using FileName = std::string;

// A SHA-256 digest.
struct Digest {
  std::array<uint8_t, 32> bytes{};
  // 64 lower-case hexadecimal digits.
  std::string String() const;
  friend bool operator==(const Digest&, const Digest&) = default;
};

// A transparency-log tree head as the log states it.
struct TreeHead {
  uint64_t Size = 0;
  uint64_t Timestamp = 0;
  Digest Root;
  audit::Signature Signature;
};

// The scope of a file-system browse permission.
struct FSScope {
  bool Roots = false;
  audit::Path Path;
  bool Recursive = false;
};

// Who a record is about; each part may be empty.
struct Subject {
  SessionID SID;
  audit::PeerID PeerID;
  audit::PeerKey PeerKey;
};

// One kind of audit record. Implemented only by the types below: eventFields refuses any
// other type, so no other module can invent an event kind.
class Event {
 public:
  virtual ~Event() = default;
  // The record's "event" text.
  virtual std::string_view EventName() const = 0;

 private:
  friend base::Result<Object> eventFields(const Subject&, const Event*);
  // Puts the type's own fields, checking each, in catalogue order.
  virtual void put(internal::fieldSet& fs) const = 0;
  virtual internal::subjectRule subject() const = 0;
};

#define KESTROVA_AUDIT_EVENT_DECL                  \
  std::string_view EventName() const override;     \
                                                   \
 private:                                          \
  void put(internal::fieldSet& fs) const override; \
  internal::subjectRule subject() const override;  \
                                                   \
 public:

struct SessionStart final : Event {
  audit::PeerStatus PeerStatus;
  bool SASShown = false;
  KESTROVA_AUDIT_EVENT_DECL
};
struct SessionEnd final : Event {
  EndReason Reason;
  Party By;  // optional
  uint64_t DurationMS = 0;
  KESTROVA_AUDIT_EVENT_DECL
};
struct PermDecision final : Event {
  Capability Cap;
  std::optional<FSScope> Scope;
  audit::Decision Decision;
  Actor By;
  DecisionReason Reason;  // optional
  Code Rule;              // optional
  KESTROVA_AUDIT_EVENT_DECL
};
struct PermRevoked final : Event {
  Capability Cap;
  Actor By;
  KESTROVA_AUDIT_EVENT_DECL
};
struct InputDropped final : Event {
  Code Reason;
  uint64_t Count = 0;
  uint64_t IntervalMS = 0;
  KESTROVA_AUDIT_EVENT_DECL
};
struct ProtocolViolation final : Event {
  audit::Code Code;
  audit::Code MsgType;  // optional
  RawPath Path;         // optional
  KESTROVA_AUDIT_EVENT_DECL
};
struct EnvelopeRejected final : Event {
  Code Reason;
  KESTROVA_AUDIT_EVENT_DECL
};
struct PeerBlocked final : Event {
  Code Reason;
  Actor By;
  KESTROVA_AUDIT_EVENT_DECL
};
struct RequestPaused final : Event {
  Actor By;
  uint64_t Suppressed = 0;
  KESTROVA_AUDIT_EVENT_DECL
};
struct TrustBind final : Event {
  Actor By;
  KESTROVA_AUDIT_EVENT_DECL
};
struct TrustRevoke final : Event {
  Code Reason;
  Actor By;
  KESTROVA_AUDIT_EVENT_DECL
};
struct TrustSessionStart final : Event {
  KESTROVA_AUDIT_EVENT_DECL
};
struct TrustSessionEnd final : Event {
  uint64_t Files = 0;
  uint64_t DurationMS = 0;
  KESTROVA_AUDIT_EVENT_DECL
};
struct TrustRefused final : Event {
  Code Reason;
  KESTROVA_AUDIT_EVENT_DECL
};
struct SettingsChange final : Event {
  Code Setting;
  Actor By;
  KESTROVA_AUDIT_EVENT_DECL
};
struct SettingsChangeDenied final : Event {
  Code Setting;
  Actor By;
  KESTROVA_AUDIT_EVENT_DECL
};
struct SettingsTamper final : Event {
  Code Setting;  // optional
  Code Reason;
  KESTROVA_AUDIT_EVENT_DECL
};
struct FSRoots final : Event {
  audit::Decision Decision;
  uint64_t Entries = 0;
  KESTROVA_AUDIT_EVENT_DECL
};
struct FSList final : Event {
  audit::Path Path;
  audit::Decision Decision;
  uint64_t Entries = 0;
  KESTROVA_AUDIT_EVENT_DECL
};
struct FileOffer final : Event {
  TransferID XferID;
  FileName Name;
  uint64_t Size = 0;
  std::optional<Digest> SHA256;
  audit::Path Dest;  // optional
  audit::Decision Decision;
  KESTROVA_AUDIT_EVENT_DECL
};
struct FileRequest final : Event {
  TransferID XferID;
  audit::Path Path;
  uint64_t Size = 0;
  audit::Decision Decision;
  KESTROVA_AUDIT_EVENT_DECL
};
struct FileDone final : Event {
  TransferID XferID;
  audit::Direction Direction;
  uint64_t Size = 0;
  Digest SHA256;
  audit::Path Path;
  Code Quarantine;  // optional
  KESTROVA_AUDIT_EVENT_DECL
};
struct FileError final : Event {
  TransferID XferID;
  audit::Code Code;
  KESTROVA_AUDIT_EVENT_DECL
};
struct FileCancel final : Event {
  TransferID XferID;
  Code Reason;
  Party By;
  KESTROVA_AUDIT_EVENT_DECL
};
struct ClipboardTransfer final : Event {
  audit::Direction Direction;
  uint64_t Size = 0;
  KESTROVA_AUDIT_EVENT_DECL
};
struct Probe final : Event {
  KESTROVA_AUDIT_EVENT_DECL
};
struct DesktopSecure final : Event {
  SecureDesktopState State;
  KESTROVA_AUDIT_EVENT_DECL
};
struct TLogFailed final : Event {
  TLogReason Reason;
  Digest Leaf;
  std::optional<TreeHead> Head;
  std::optional<TreeHead> Previous;
  KESTROVA_AUDIT_EVENT_DECL
};
#undef KESTROVA_AUDIT_EVENT_DECL

// The field map of one record: subject members by the event's rule, the event's fields and
// "event". A refusal wraps ErrInvalidEvent and reads "<event>: audit: invalid event: <key>:
// <cause>"; ev null or of a type not in the catalogue is refused too.
base::Result<Object> eventFields(const Subject& subject, const Event* ev);

}  // namespace kestrova::audit
