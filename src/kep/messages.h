// The signalling channel between a device and the service: one JSON object per WebSocket
// message, "t" naming its type. This header holds the Message interface, the records of the
// login handshake, the requests with their answers and the relay traffic, the writer
// MarshalMessage and the readers parseMessage and ParseServerMessage. The account and presence
// records live in account.h, the session beacon in beacon.h; the reader dispatches to them.
//
// Member order on the wire is fixed per type ("t" first, the trailing "features" of hello and
// welcome last), so the written text is compact but not canonical JSON.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kep/b64u.h"
#include "kep/codes.h"
#include "kep/envelope.h"
#include "kep/jcs.h"
#include "kep/msgcodec.h"
#include "kep/msgwriter.h"
#include "kep/rules.h"
#include "platform/crypto/crypto.h"

namespace kestrova::kep {

// The context of every reading failure that happens before the type is known.
inline constexpr std::string_view kSignalingLabel = "signaling message";

// The signalling features a device and the service negotiate through hello and welcome.
inline const Feature FeatureAccountV1{"account.v1"};
inline const Feature FeatureSessionBeaconV1{"session.beacon.v1"};

// Byte sizes of the fixed-size byte strings.
inline constexpr size_t kChallengeNonceSize = 32;
inline constexpr size_t kAuthSigSize = 64;
inline constexpr size_t kSIDSize = 16;

// Bounds of the TURN relay description.
inline constexpr size_t kMaxTURNURLs = 16;
inline constexpr size_t kMaxTURNText = 512;
// The largest beacon interval the service may announce, in seconds.
inline constexpr int64_t kMaxBeaconInterval = 3600;
// The longest display label of a device, in code points.
inline constexpr int64_t kMaxLabelRunes = 64;

// ---- The message interface ----

// A signalling message record. Each type is its own final record; callers tell the records
// that parseMessage returns apart with dynamic_cast.
class Message {
 public:
  virtual ~Message() = default;

  // The wire type, the value of "t".
  virtual std::string_view MessageType() const = 0;
  // Writes the type's members after "t", in its fixed order; only called on a valid record.
  virtual void appendFields(jsonWriter& w) const = 0;
  // Null when the record obeys its type's rules, else the first rule broken (wraps
  // ErrBadMessage, and ErrInvalidID for a device-ID member).
  virtual base::Error validate() const = 0;

  // The interface holds no data: two records of one type are equal when their fields are.
  bool operator==(const Message&) const = default;
  // Records of two different types never compare (rather than comparing as bare interfaces).
  template <class A, class B>
    requires(std::derived_from<A, Message> && std::derived_from<B, Message> && !std::same_as<A, B>)
  friend bool operator==(const A&, const B&) = delete;

 protected:
  Message() = default;
  Message(const Message&) = default;
  Message(Message&&) = default;
  Message& operator=(const Message&) = default;
  Message& operator=(Message&&) = default;
};

// Optional second interface of a record that writes members after all others.
class trailingFields {
 public:
  virtual ~trailingFields() = default;
  virtual void appendTrailing(jsonWriter& w) const = 0;

  bool operator==(const trailingFields&) const = default;

 protected:
  trailingFields() = default;
  trailingFields(const trailingFields&) = default;
  trailingFields(trailingFields&&) = default;
  trailingFields& operator=(const trailingFields&) = default;
  trailingFields& operator=(trailingFields&&) = default;
};

// ---- Shared rules ----

// Passes for a time in -(2^53-1)..2^53-1 Unix milliseconds; else "<context>: ts <ts>" wrapping
// ErrBadMessage.
base::Error checkTS(std::string_view context, int64_t ts);
// The envelope text of a relay: at most 65536 bytes (ErrEnvelopeTooLarge), strict JSON of
// integers only, an object.
base::Error checkEnv(std::string_view env);
// True when an entry of list equals feature byte for byte.
bool HasFeature(std::span<const Feature> list, std::string_view feature);
inline bool HasFeature(std::span<const Feature> list, const Feature& feature) {
  return HasFeature(list, feature.String());
}
// Writes "features" as an array in list order; nothing for an empty list.
void appendFeatureList(jsonWriter& w, std::span<const Feature> features);

// ---- Shared records ----

// How to reach the service's STUN and TURN servers. The username and credential are secrets:
// no error text ever contains them.
struct TURNInfo {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;
  int64_t TTL = 0;

  // context is the message type that carries the record.
  base::Error validate(std::string_view context) const;
  // Writes "urls", "username", "credential", "ttl" into the object being written.
  void appendMembers(jsonWriter& w) const;

  friend bool operator==(const TURNInfo&, const TURNInfo&) = default;
};

// The service's limits; 0 means not announced.
struct Limits {
  int64_t MaxMessage = 0;
  int64_t RelayPerMin = 0;
  // Seconds between session beacons; 0 turns beacons off.
  int64_t BeaconInterval = 0;

  friend bool operator==(const Limits&, const Limits&) = default;
};

// When the device should renew its certificate.
struct CertInfo {
  int64_t RenewAfter = 0;

  friend bool operator==(const CertInfo&, const CertInfo&) = default;
};

// ---- Messages a client sends ----

struct Hello final : Message, trailingFields {
  static constexpr std::string_view kType = "hello";
  std::vector<std::string> Protos;
  std::string ID;
  AppInfo App;
  std::string Label;
  std::vector<Feature> Features;

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  void appendTrailing(jsonWriter& w) const override;
  base::Error validate() const override;
  bool operator==(const Hello&) const = default;
};

// The Ed25519 signature of the login proof over the challenge's nonce.
struct Auth final : Message {
  static constexpr std::string_view kType = "auth";
  B64u Sig;

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  bool operator==(const Auth&) const = default;
};

struct Lookup final : Message {
  static constexpr std::string_view kType = "lookup";
  int64_t RID = 0;
  std::string ID;

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  bool operator==(const Lookup&) const = default;
};

struct TurnRefresh final : Message {
  static constexpr std::string_view kType = "turn.refresh";
  int64_t RID = 0;

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  bool operator==(const TurnRefresh&) const = default;
};

// A signed envelope for device To. Env is written unchanged; once read it holds the canonical
// text of the received object.
struct RelaySend final : Message {
  static constexpr std::string_view kType = "relay";
  std::string To;
  std::string Env;

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  // ParseEnvelope of Env.
  base::Result<kep::Envelope> Envelope() const;
  bool operator==(const RelaySend&) const = default;
};

// ---- Messages either side sends ----

struct Ping final : Message {
  static constexpr std::string_view kType = "ping";
  int64_t TS = 0;  // Unix milliseconds

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  bool operator==(const Ping&) const = default;
};

// The answer to a ping, carrying its "ts".
struct Pong final : Message {
  static constexpr std::string_view kType = "pong";
  int64_t TS = 0;

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  bool operator==(const Pong&) const = default;
};

// ---- Messages the service sends ----

struct Challenge final : Message {
  static constexpr std::string_view kType = "challenge";
  B64u Nonce;
  int64_t ServerTime = 0;  // Unix milliseconds
  std::string Proto;       // the version the service chose from hello's list

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  bool operator==(const Challenge&) const = default;
};

struct Welcome final : Message, trailingFields {
  static constexpr std::string_view kType = "welcome";
  std::string ID;          // the device the service authenticated
  int64_t ServerTime = 0;  // Unix milliseconds
  TURNInfo TURN;
  kep::Limits Limits;
  std::optional<CertInfo> Cert;
  std::vector<Feature> Features;

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  void appendTrailing(jsonWriter& w) const override;
  base::Error validate() const override;
  bool operator==(const Welcome&) const = default;
};

struct LookupResult final : Message {
  static constexpr std::string_view kType = "lookup.result";
  int64_t RID = 0;
  std::string ID;
  bool Online = false;
  bool Revoked = false;
  // DER certificates, leaf first; may be empty.
  std::vector<crypto::Bytes> Chain;
  std::string Platform;
  std::string Label;

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  bool operator==(const LookupResult&) const = default;
};

// Fresh TURN credentials; the TURN members stand directly in the message.
struct TurnCredentials final : Message {
  static constexpr std::string_view kType = "turn.credentials";
  int64_t RID = 0;
  TURNInfo TURN;

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  bool operator==(const TurnCredentials&) const = default;
};

// A signed envelope from device From, as the service relays it.
struct RelayDeliver final : Message {
  static constexpr std::string_view kType = "relay";
  std::string From;
  std::string Env;

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  // ParseEnvelope of Env.
  base::Result<kep::Envelope> Envelope() const;
  bool operator==(const RelayDeliver&) const = default;
};

// The service could not relay the client's envelope of session SID to device To.
struct RelayFail final : Message {
  static constexpr std::string_view kType = "relay.fail";
  std::string To;
  B64u SID;
  kep::Code Code;
  // Empty unless the service named one of the known reasons.
  RelayFailReason Reason;
  int64_t RetryAfter = 0;  // seconds; 0 means not given

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  bool operator==(const RelayFail&) const = default;
};

struct ErrorMessage final : Message {
  static constexpr std::string_view kType = "error";
  // The request the error answers; a present 0 differs from none.
  std::optional<int64_t> RID;
  kep::Code Code;
  std::string Message;
  // The service ends the connection.
  bool Fatal = false;

  std::string_view MessageType() const override { return kType; }
  void appendFields(jsonWriter& w) const override;
  base::Error validate() const override;
  bool operator==(const ErrorMessage&) const = default;
};

// ---- Writer and readers ----

// The bytes of msg: "t" first, the type's members, then any trailing members. Refuses a null
// or invalid message (ErrBadMessage) and output over 65536 bytes (ErrMessageTooLarge).
base::Result<std::string> MarshalMessage(const Message* msg);
inline base::Result<std::string> MarshalMessage(const Message& msg) { return MarshalMessage(&msg); }

// Which side's messages a reader accepts: those the service sends, or those a client sends.
enum class MessageSide : uint8_t { kService, kClient };

// Reads one message of the given side into its validated record. A type that neither side
// defines fails with ErrUnknownType alone; the other side's types, malformed members and broken
// rules fail with ErrBadMessage; input over 65536 bytes with ErrMessageTooLarge.
base::Result<std::unique_ptr<Message>> parseMessage(std::string_view data, MessageSide side);
// parseMessage of the messages the service sends: the device's one reader.
base::Result<std::unique_ptr<Message>> ParseServerMessage(std::string_view data);

}  // namespace kestrova::kep
