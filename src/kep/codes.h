// The protocol's shared vocabulary: wire error codes, reasons, capabilities, the package's
// sentinel errors and ErrorCode, the one mapping from errors to wire codes.
#pragma once

#include <array>
#include <compare>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace kestrova::kep {

// A text enumeration: the wire text is kept exactly as received, so an unknown value stays
// representable (and printable) until a validator refuses it. Each enumeration derives from
// TextEnum<Self> and adds Valid(). Printable through base::Sprintf via String().
template <class Self>
class TextEnum {
 public:
  TextEnum() = default;
  explicit TextEnum(std::string v) : v_(std::move(v)) {}
  explicit TextEnum(std::string_view v) : v_(v) {}
  explicit TextEnum(const char* v) : v_(v) {}

  const std::string& String() const { return v_; }
  bool empty() const { return v_.empty(); }

  friend bool operator==(const TextEnum& a, const TextEnum& b) { return a.v_ == b.v_; }
  friend bool operator==(const TextEnum& a, std::string_view b) { return a.v_ == b; }
  friend std::strong_ordering operator<=>(const TextEnum& a, const TextEnum& b) {
    return a.v_ <=> b.v_;
  }

 private:
  std::string v_;
};

// An error code carried on the wire, written to the audit log and shown by the pages.
struct Code : TextEnum<Code> {
  using TextEnum::TextEnum;
  bool Valid() const;
};

inline const Code CodeBadRequest{"bad_request"};
inline const Code CodeUnsupportedVersion{"unsupported_version"};
inline const Code CodeUnsupported{"unsupported"};
inline const Code CodeUnauthorized{"unauthorized"};
inline const Code CodePermissionDenied{"permission_denied"};
inline const Code CodeNotFound{"not_found"};
inline const Code CodeOSError{"os_error"};
inline const Code CodeOffline{"offline"};
inline const Code CodeRateLimited{"rate_limited"};
inline const Code CodeBlocked{"blocked"};
inline const Code CodeTooLarge{"too_large"};
inline const Code CodeBadEnvelope{"bad_envelope"};
inline const Code CodeBadSignature{"bad_signature"};
inline const Code CodeReplay{"replay"};
inline const Code CodeCertInvalid{"cert_invalid"};
inline const Code CodeCertRevoked{"cert_revoked"};
inline const Code CodeKeyChanged{"key_changed"};
inline const Code CodeBusy{"busy"};
inline const Code CodeTimeout{"timeout"};
inline const Code CodeHashMismatch{"hash_mismatch"};
inline const Code CodeDiskFull{"disk_full"};
inline const Code CodeChanged{"changed"};
inline const Code CodeQuota{"quota"};
inline const Code CodeQueueFull{"queue_full"};
inline const Code CodeInternal{"internal"};
inline const Code CodeAuthRequired{"auth_required"};
inline const Code CodeStepUpRequired{"step_up_required"};
inline const Code CodeConflict{"conflict"};

// Every code, in table order.
inline const std::array<Code, 28> kAllCodes = {
    CodeBadRequest,
    CodeUnsupportedVersion,
    CodeUnsupported,
    CodeUnauthorized,
    CodePermissionDenied,
    CodeNotFound,
    CodeOSError,
    CodeOffline,
    CodeRateLimited,
    CodeBlocked,
    CodeTooLarge,
    CodeBadEnvelope,
    CodeBadSignature,
    CodeReplay,
    CodeCertInvalid,
    CodeCertRevoked,
    CodeKeyChanged,
    CodeBusy,
    CodeTimeout,
    CodeHashMismatch,
    CodeDiskFull,
    CodeChanged,
    CodeQuota,
    CodeQueueFull,
    CodeInternal,
    CodeAuthRequired,
    CodeStepUpRequired,
    CodeConflict,
};

// The codes a "relay.fail" message may carry, in this order.
inline const std::array<Code, 5> kRelayFailCodes = {CodeOffline, CodeRateLimited, CodeBlocked,
                                                    CodeTooLarge, CodeBadEnvelope};
bool ValidRelayFailCode(const Code& c);

// The optional reason of "relay.fail".
struct RelayFailReason : TextEnum<RelayFailReason> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const RelayFailReason RelayFailRateLimited{"rate_limited"};
inline const RelayFailReason RelayFailRateLimitedNewID{"rate_limited_new_id"};

// The reason of "session.reject".
struct RejectReason : TextEnum<RejectReason> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const RejectReason RejectBusy{"busy"};
inline const RejectReason RejectDenied{"denied"};
inline const RejectReason RejectPaused{"paused"};
inline const RejectReason RejectBlocked{"blocked"};
inline const RejectReason RejectTimeout{"timeout"};
inline const RejectReason RejectViewOnly{"view_only"};
inline const RejectReason RejectKeyChanged{"key_changed"};
inline const RejectReason RejectCertInvalid{"cert_invalid"};
inline const RejectReason RejectCertRevoked{"cert_revoked"};
inline const RejectReason RejectRateLimited{"rate_limited"};
inline const RejectReason RejectUnsupportedVersion{"unsupported_version"};

// The reason of "session.cancel".
struct CancelReason : TextEnum<CancelReason> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const CancelReason CancelUser{"user"};
inline const CancelReason CancelTimeout{"timeout"};

// The reason of "session.end" (signalling and control).
struct EndReason : TextEnum<EndReason> {
  using TextEnum::TextEnum;
  bool Valid() const;
};
inline const EndReason EndUser{"user"};
inline const EndReason EndError{"error"};
inline const EndReason EndRevoked{"revoked"};
inline const EndReason EndTimeout{"timeout"};
inline const EndReason EndHostClosed{"host_closed"};

// A capability granted by consent and checked by every executor.
struct Cap : TextEnum<Cap> {
  using TextEnum::TextEnum;
  bool Valid() const;
  // True for the capabilities whose grants are decided one item (a path, a file) at a time.
  bool PerItem() const;
};
inline const Cap CapScreenView{"screen.view"};
inline const Cap CapInputControl{"input.control"};
inline const Cap CapClipboardRead{"clipboard.read"};
inline const Cap CapClipboardWrite{"clipboard.write"};
inline const Cap CapFsBrowse{"fs.browse"};
inline const Cap CapFileDownload{"file.download"};
inline const Cap CapFileUpload{"file.upload"};
inline const Cap CapAudioListen{"audio.listen"};
inline const Cap CapAudioSpeak{"audio.speak"};
inline const Cap CapSessionRecord{"session.record"};

// Every capability, in table order.
inline const std::array<Cap, 10> kAllCaps = {
    CapScreenView,   CapInputControl, CapClipboardRead, CapClipboardWrite, CapFsBrowse,
    CapFileDownload, CapFileUpload,   CapAudioListen,   CapAudioSpeak,     CapSessionRecord,
};

// An optional protocol feature negotiated in the hello ("video.h264", "chat.v1", ...). The set
// is open: a feature name only has to be a valid token (validToken).
struct Feature : TextEnum<Feature> {
  using TextEnum::TextEnum;
};

// Sentinel errors of the protocol package. Compare with base::Is, never by text.
inline const base::Error ErrCertInvalid = base::Error::New("kep: certificate invalid");
inline const base::Error ErrCertRevoked = base::Error::New("kep: certificate revoked");
inline const base::Error ErrInvalidID = base::Error::New("kep: invalid device ID");
inline const base::Error ErrInvalidB64u = base::Error::New("kep: invalid base64url");
inline const base::Error ErrInvalidJSON = base::Error::New("kep: invalid JSON");
inline const base::Error ErrInvalidKey = base::Error::New("kep: invalid key");
inline const base::Error ErrEnvelopeTooLarge = base::Error::New("kep: envelope too large");
inline const base::Error ErrBadEnvelope = base::Error::New("kep: bad envelope");
inline const base::Error ErrBadSignature = base::Error::New("kep: bad signature");
inline const base::Error ErrBadMessage = base::Error::New("kep: bad message");
inline const base::Error ErrUnknownType = base::Error::New("kep: unknown message type");
inline const base::Error ErrMessageTooLarge = base::Error::New("kep: message too large");
inline const base::Error ErrWrongRecipient =
    base::Error::New("kep: envelope addressed to another device");
inline const base::Error ErrSenderKeyMismatch =
    base::Error::New("kep: sender key does not match certificate");
inline const base::Error ErrKeyChanged = base::Error::New("kep: key changed");
inline const base::Error ErrReplay = base::Error::New("kep: replay");
inline const base::Error ErrBusy = base::Error::New("kep: busy");
inline const base::Error ErrUnknownInput = base::Error::New("kep: unknown input event type");
inline const base::Error ErrBadInput = base::Error::New("kep: bad input event");
inline const base::Error ErrBadFingerprint = base::Error::New("kep: bad DTLS fingerprint in SDP");
inline const base::Error ErrProofInvalid =
    base::Error::New("kep: transparency proof does not verify");
inline const base::Error ErrTreeHeadSignature =
    base::Error::New("kep: tree head signature does not verify");

// The wire code for err: empty for no error, "internal" for anything that wraps no sentinel
// of this package. When a chain holds several sentinels, the most specific one wins.
Code ErrorCode(const base::Error& err);

}  // namespace kestrova::kep

template <class T>
  requires std::is_base_of_v<kestrova::kep::TextEnum<T>, T>
struct std::hash<T> {
  size_t operator()(const T& v) const noexcept { return std::hash<std::string>()(v.String()); }
};
