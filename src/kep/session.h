// The session bodies: the content of the signed envelopes with which two devices open,
// negotiate and close a session through the service. The envelope's "type" names the body;
// ParseSessionBody picks the record by that name, MarshalSessionBody writes a validated record
// in canonical form, ready to be signed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kep/codes.h"
#include "kep/msgcodec.h"
#include "kep/msgwriter.h"
#include "platform/crypto/crypto.h"

namespace kestrova::kep {

// The largest body ParseSessionBody reads, in bytes (the envelope's own limit).
inline constexpr size_t kMaxSessionBody = 65536;
// The longest request reason, in code points.
inline constexpr size_t kMaxRequestReason = 140;
inline constexpr size_t kMaxSDP = 65536;
inline constexpr size_t kMaxICECandidate = 2048;
inline constexpr size_t kMaxSDPMid = 64;
inline constexpr size_t kMaxICEUfrag = 2048;
inline constexpr int64_t kMaxSDPMLineIndex = 65535;

inline constexpr std::string_view kTypeSessionRequest = "session.request";
inline constexpr std::string_view kTypeSessionAccept = "session.accept";
inline constexpr std::string_view kTypeSessionReject = "session.reject";
inline constexpr std::string_view kTypeSessionCancel = "session.cancel";
inline constexpr std::string_view kTypeSessionEnd = "session.end";
inline constexpr std::string_view kTypeSDPOffer = "sdp.offer";
inline constexpr std::string_view kTypeSDPAnswer = "sdp.answer";
inline constexpr std::string_view kTypeICECandidate = "ice.candidate";
inline constexpr std::string_view kTypeICEDone = "ice.done";

// A "session.accept" whose granted list lacks "screen.view". The refusal also wraps
// ErrBadMessage and its text still reads "session.accept: granted lacks "screen.view": ...";
// the viewer's signalling client matches this sentinel to tell a host that answered without a
// view grant from a malformed accept.
inline const base::Error ErrGrantLacksScreenView =
    base::Error::New("kep: session.accept grants no screen.view");

// A session body record. Each type is its own final record; callers tell them apart with
// dynamic_cast or by SessionType().
class SessionBody {
 public:
  virtual ~SessionBody() = default;

  // The wire type name, the envelope's "type".
  virtual std::string_view SessionType() const = 0;
  // Null when the record obeys its type's limits, else the first rule broken.
  virtual base::Error validate() const = 0;
  // Writes the whole JSON object (begin, members by their JSON names, end). Only called on a
  // valid record; the text is canonicalised afterwards.
  virtual void appendJSON(jsonWriter& w) const = 0;

 protected:
  SessionBody() = default;
  SessionBody(const SessionBody&) = default;
  SessionBody(SessionBody&&) = default;
  SessionBody& operator=(const SessionBody&) = default;
  SessionBody& operator=(SessionBody&&) = default;
};

// The viewer's program, as announced in "session.request".
struct ClientInfo {
  std::string App;
  std::string Version;
  std::string Platform;

  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};

// Reads the required object member key of obj and in it the required strings "app", "version"
// and "platform". When the member is missing or not an object the result is empty and d holds
// the failure.
ClientInfo decodeClientInfo(fieldDecoder& d, const jsonValue& obj, std::string_view key);

struct SessionRequest final : SessionBody {
  static constexpr std::string_view kType = kTypeSessionRequest;
  std::string ViewerName;
  std::vector<Cap> Caps;
  ClientInfo Client;
  // "kep/N" protocol versions the viewer speaks.
  std::vector<std::string> Protos;
  std::vector<Feature> Features;
  // The viewer's device certificate chain, DER, leaf first.
  std::vector<crypto::Bytes> Chain;
  // Optional free text; left out of the JSON when empty.
  std::string Reason;

  std::string_view SessionType() const override { return kType; }
  base::Error validate() const override;
  void appendJSON(jsonWriter& w) const override;
};

struct SessionAccept final : SessionBody {
  static constexpr std::string_view kType = kTypeSessionAccept;
  // The one protocol version the host chose.
  std::string Proto;
  std::vector<Cap> Granted;
  std::string HostName;
  std::vector<Feature> Features;
  // The host's device certificate chain, DER, leaf first.
  std::vector<crypto::Bytes> Chain;

  std::string_view SessionType() const override { return kType; }
  base::Error validate() const override;
  void appendJSON(jsonWriter& w) const override;
};

struct SessionReject final : SessionBody {
  static constexpr std::string_view kType = kTypeSessionReject;
  RejectReason Reason;

  std::string_view SessionType() const override { return kType; }
  base::Error validate() const override;
  void appendJSON(jsonWriter& w) const override;
};

struct SessionCancel final : SessionBody {
  static constexpr std::string_view kType = kTypeSessionCancel;
  CancelReason Reason;

  std::string_view SessionType() const override { return kType; }
  base::Error validate() const override;
  void appendJSON(jsonWriter& w) const override;
};

struct SessionEnd final : SessionBody {
  static constexpr std::string_view kType = kTypeSessionEnd;
  EndReason Reason;

  std::string_view SessionType() const override { return kType; }
  base::Error validate() const override;
  void appendJSON(jsonWriter& w) const override;
};

struct SDPOffer final : SessionBody {
  static constexpr std::string_view kType = kTypeSDPOffer;
  std::string SDP;
  bool ICERestart = false;

  std::string_view SessionType() const override { return kType; }
  base::Error validate() const override;
  void appendJSON(jsonWriter& w) const override;
};

struct SDPAnswer final : SessionBody {
  static constexpr std::string_view kType = kTypeSDPAnswer;
  std::string SDP;

  std::string_view SessionType() const override { return kType; }
  base::Error validate() const override;
  void appendJSON(jsonWriter& w) const override;
};

struct ICECandidate final : SessionBody {
  static constexpr std::string_view kType = kTypeICECandidate;
  std::string Candidate;
  std::string SDPMid;
  int64_t SDPMLineIndex = 0;
  std::string Ufrag;

  std::string_view SessionType() const override { return kType; }
  base::Error validate() const override;
  void appendJSON(jsonWriter& w) const override;
};

struct ICEDone final : SessionBody {
  static constexpr std::string_view kType = kTypeICEDone;

  std::string_view SessionType() const override { return kType; }
  base::Error validate() const override { return {}; }
  void appendJSON(jsonWriter& w) const override;
};

// Reads body (at most 65536 bytes, a JSON object: checked before the type is looked at) as the
// record that type names and validates it. Failures wrap ErrMessageTooLarge, ErrUnknownType or
// ErrBadMessage; no record is returned on any failure.
base::Result<std::unique_ptr<SessionBody>> ParseSessionBody(std::string_view type,
                                                            std::string_view body);

// The canonical JSON of a validated body. A null body or one that fails validation is refused
// (ErrBadMessage) and never written.
base::Result<std::string> MarshalSessionBody(const SessionBody* body);
inline base::Result<std::string> MarshalSessionBody(const SessionBody& body) {
  return MarshalSessionBody(&body);
}

// Every granted capability must have been requested: the first that was not gives
// "session.accept: granted %q was not requested" (ErrBadMessage). Duplicates and an empty
// granted list are left to validation.
base::Error CheckGranted(std::span<const Cap> requested, std::span<const Cap> granted);

// The user's text made fit for a request reason: invalid UTF-8 and unsafe characters dropped,
// surrounding white space trimmed, cut to the first 140 code points. The result always passes
// the reason rule of "session.request".
std::string CleanReason(std::string_view text);

}  // namespace kestrova::kep
