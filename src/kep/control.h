// The "ke.control" data channel: one JSON object per channel message, "t" naming its type.
// This header holds what every control message shares: the refusal value ControlError, the
// ControlMessage interface, the reader ParseControl and the writer MarshalControl, the
// enumerations several messages carry and the field validators of their rules. The records
// live in control_msgs.h (session, permissions, files, chat), control_cursor.h and
// control_overlay.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kep/codes.h"
#include "kep/jcs.h"
#include "kep/msgcodec.h"
#include "kep/msgwriter.h"

namespace kestrova::kep {

inline constexpr std::string_view kControlChannel = "ke.control";
// The largest channel message in either direction, in bytes.
inline constexpr size_t kControlMaxMessage = 65536;
// The range of sizes, free space and modification times: what a JavaScript number holds
// exactly.
inline constexpr int64_t kMaxControlSize = kMaxJSONInt;

// The refusal of an inbound "ke.control" or "ke.clipboard" message. It travels as the typed
// payload of the returned base::Error (find it with base::As<ControlError>), whose text is
// Text() and whose cause is err, so the sentinels stay matchable through the chain.
struct ControlError {
  std::string type;            // the value of "t"; empty when the frame or "t" was unusable
  std::optional<int64_t> rid;  // the request id, when "rid" held one; never without a type
  base::Error err;             // the cause: wraps ErrMessageTooLarge, ErrUnknownType or
                               // ErrBadMessage

  // "ke.control " + type quoted as %q + (" rid " + rid) + ": " + the text of err.
  std::string Text() const;
  const base::Error& Unwrap() const { return err; }
  // The wire code of the refusal: ErrorCode of err ("too_large", "unsupported" or
  // "bad_request").
  kestrova::kep::Code Code() const;
};

// Wraps ce as an error value.
base::Error NewControlError(ControlError ce);

// A control message record. Each type is its own final record; callers tell them apart with
// dynamic_cast (or by ControlType()).
class ControlMessage {
 public:
  virtual ~ControlMessage() = default;

  // The wire type, the value of "t".
  virtual std::string_view ControlType() const = 0;
  // Writes the members after "t", in the type's fixed order; only called on a valid record.
  virtual void appendFields(jsonWriter& w) const = 0;
  // Null when every member obeys the type's rules, else the first rule broken (wraps
  // ErrBadMessage).
  virtual base::Error validate() const = 0;

 protected:
  ControlMessage() = default;
  ControlMessage(const ControlMessage&) = default;
  ControlMessage(ControlMessage&&) = default;
  ControlMessage& operator=(const ControlMessage&) = default;
  ControlMessage& operator=(ControlMessage&&) = default;
};

// The known types, in the order the session's control handler lists them.
extern const std::array<std::string_view, 32> kControlTypes;

// Reads one channel message into its validated record. Every failure is a ControlError (see
// base::As<ControlError>), with the type and the request id whenever they could be read.
base::Result<std::unique_ptr<ControlMessage>> ParseControl(std::string_view data);

// The frame of msg: "t" first, then the type's members. Refuses a null or invalid message
// (ErrBadMessage) and a frame over 65536 bytes (ErrMessageTooLarge); never a ControlError.
base::Result<std::string> MarshalControl(const ControlMessage* msg);
inline base::Result<std::string> MarshalControl(const ControlMessage& msg) {
  return MarshalControl(&msg);
}

// The record of a known type read by d from obj (null after a decoding failure, which d then
// holds), and whether the type is known at all.
struct decodedControl {
  std::unique_ptr<ControlMessage> msg;
  bool known = false;
};
decodedControl decodeControl(fieldDecoder& d, const jsonValue& obj, std::string_view type);

// ---- Enumerations carried by control messages ----

// The side that sent a hello.
struct Role : TextEnum<Role> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const Role RoleHost{"host"};
inline const Role RoleViewer{"viewer"};

// The local user's answer to a permission or file prompt.
struct Decision : TextEnum<Decision> {
  using TextEnum::TextEnum;
  bool Valid() const;
  // True for the two allowing answers; false for deny, timeout and anything unknown.
  bool Allowed() const;
};
inline const Decision DecisionAllowOnce{"allow_once"};
inline const Decision DecisionAllowSession{"allow_session"};
inline const Decision DecisionDeny{"deny"};
inline const Decision DecisionTimeout{"timeout"};

// Why a permission request ended the way it did.
struct PermResultReason : TextEnum<PermResultReason> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const PermResultReason PermReasonUser{"user"};
inline const PermResultReason PermReasonRevoked{"revoked"};
inline const PermResultReason PermReasonTimeout{"timeout"};
inline const PermResultReason PermReasonQueueFull{"queue_full"};
inline const PermResultReason PermReasonRateLimited{"rate_limited"};

// How long a grant lasts: until revoked or the session ends, or for one use.
struct PermMode : TextEnum<PermMode> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const PermMode PermModeSession{"session"};
inline const PermMode PermModeOnce{"once"};

// Why remote input is suspended.
struct SuspendReason : TextEnum<SuspendReason> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const SuspendReason SuspendHostPaused{"host_paused"};
inline const SuspendReason SuspendSensitiveApp{"sensitive_app"};
inline const SuspendReason SuspendConsentPrompt{"consent_prompt"};
inline const SuspendReason SuspendSecureDesktop{"secure_desktop"};
inline const SuspendReason SuspendSecureApproval{"secure_approval"};

// The viewer's video preset.
struct VideoQuality : TextEnum<VideoQuality> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const VideoQuality VideoQualitySpeed{"speed"};
inline const VideoQuality VideoQualityBalanced{"balanced"};
inline const VideoQuality VideoQualityQuality{"quality"};

// Who or what abandoned a file transfer.
struct FileCancelReason : TextEnum<FileCancelReason> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const FileCancelReason FileCancelUser{"user"};
inline const FileCancelReason FileCancelSessionEnd{"session_end"};
inline const FileCancelReason FileCancelRevoked{"revoked"};
inline const FileCancelReason FileCancelTimeout{"timeout"};

// What a directory entry is.
struct FSEntryType : TextEnum<FSEntryType> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const FSEntryType FSEntryDir{"dir"};
inline const FSEntryType FSEntryFile{"file"};
inline const FSEntryType FSEntryOther{"other"};
inline const FSEntryType FSEntrySymlink{"symlink"};

// What a browsable root is.
struct RootKind : TextEnum<RootKind> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const RootKind RootHome{"home"};
inline const RootKind RootFixed{"fixed"};
inline const RootKind RootNetwork{"network"};
inline const RootKind RootOptical{"optical"};
inline const RootKind RootRemovable{"removable"};

// ---- Field validators shared by the records ----

// At most maxBytes bytes of valid UTF-8 without NUL; the empty text passes.
bool validPlain(std::string_view s, size_t maxBytes);
// Valid UTF-8 of at most maxChars code points, none that isUnsafeRune marks; the empty text
// passes.
bool validUserText(std::string_view s, size_t maxChars);
// 1..4000 code points of valid UTF-8; line feed, tab and the three directional marks (U+200E,
// U+200F, U+061C) allowed, no other unsafe character.
bool validChatText(std::string_view s);
// Exactly 16 characters 0-9 or a-f.
base::Error checkXferID(std::string_view context, std::string_view id);
// Exactly 64 characters 0-9 or a-f.
base::Error checkSHA256(std::string_view context, std::string_view member, std::string_view hex);
// 0 <= value <= 2^53-1.
base::Error checkSize(std::string_view context, std::string_view member, int64_t value);
// One of the ten capability names.
base::Error checkCapValid(std::string_view context, const Cap& cap);

// True when s is exactly n characters 0-9 or a-f.
bool isLowerHex(std::string_view s, size_t n);

}  // namespace kestrova::kep
